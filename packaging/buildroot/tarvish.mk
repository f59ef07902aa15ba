################################################################################
#
# tarvish
#
################################################################################

TARVISH_VERSION = 1.0.0
# The release tarball scripts/dist makes, tarvish-$(TARVISH_VERSION).tar.gz;
# its sha256 is in tarvish.hash.
TARVISH_SITE = https://example.invalid/tarvish/releases
TARVISH_LICENSE = Proprietary
# The tree carries no licence file yet; name it here, with its hash in
# tarvish.hash, when it does.
TARVISH_LICENSE_FILES =
# The headers, the library, tarvish.pc and the CMake package for the
# firmware's programs; the target takes only what the defines below copy.
TARVISH_INSTALL_STAGING = YES
# The simulator and the API reference stay on the PC; cmake-package's
# BUILD_TESTING=OFF leaves out the tests, benchmarks and fuzz targets.
TARVISH_CONF_OPTS = -DTARVISH_DOCS=OFF

ifeq ($(BR2_PACKAGE_TARVISH_TOOLS),y)
TARVISH_CONF_OPTS += -DTARVISH_PARTS=device
else
TARVISH_CONF_OPTS += -DTARVISH_PARTS=library
endif

define TARVISH_INSTALL_LIBRARY
	$(INSTALL) -D -m 0755 $(STAGING_DIR)/usr/lib/libtarvish.so.$(TARVISH_VERSION) \
		$(TARGET_DIR)/usr/lib/libtarvish.so.$(TARVISH_VERSION)
	ln -sf libtarvish.so.$(TARVISH_VERSION) $(TARGET_DIR)/usr/lib/libtarvish.so.1
endef

define TARVISH_INSTALL_TOOLS
	$(INSTALL) -D -m 0755 $(STAGING_DIR)/usr/bin/tarvishctl $(TARGET_DIR)/usr/bin/tarvishctl
	$(INSTALL) -D -m 0755 $(STAGING_DIR)/usr/bin/tarvish-trace $(TARGET_DIR)/usr/bin/tarvish-trace
	$(INSTALL) -D -m 0755 $(STAGING_DIR)/usr/lib/libtarvish-trace.so $(TARGET_DIR)/usr/lib/libtarvish-trace.so
endef

# Static-only: the library is linked into the firmware's programs, so the
# target gets nothing (and the tools are not offered).
ifeq ($(BR2_STATIC_LIBS),y)
define TARVISH_INSTALL_TARGET_CMDS
endef
else ifeq ($(BR2_PACKAGE_TARVISH_TOOLS),y)
define TARVISH_INSTALL_TARGET_CMDS
	$(TARVISH_INSTALL_LIBRARY)
	$(TARVISH_INSTALL_TOOLS)
endef
else
define TARVISH_INSTALL_TARGET_CMDS
	$(TARVISH_INSTALL_LIBRARY)
endef
endif

$(eval $(cmake-package))
