/* The tarvish ubus object, as an rpcd plugin: one method per tarvishctl
 * command, its policy from the table's argument types, its answer the JSON
 * document tarvishctl --json prints. A failing driver or an absent device
 * fails that call alone. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <libubox/blobmsg_json.h>
#include <libubox/list.h>
#include <libubus.h>

#include "bridge.h"

enum { methods_max = 64, list_max = 4096 };

static struct ubus_method methods[methods_max];
static struct blobmsg_policy policies[methods_max][tarvish_bus_args_max];
static struct tarvish_bus_arg args[methods_max][tarvish_bus_args_max];
static struct ubus_object_type object_type;
static struct ubus_object object;

/* One call's arguments as text, and its answer. */
static char scalars[tarvish_bus_args_max][32];
static char item_text[list_max][24];
static const char *items[list_max];
static char document[384 * 1024];
static struct blob_buf reply;

static int policy_type(enum tarvish_bus_type type)
{
    switch (type) {
    case TARVISH_BUS_NUMBER: return BLOBMSG_TYPE_INT32;
    case TARVISH_BUS_SWITCH: return BLOBMSG_TYPE_BOOL;
    case TARVISH_BUS_LIST: return BLOBMSG_TYPE_ARRAY;
    default: return BLOBMSG_TYPE_STRING;
    }
}

/* A value as the table's checks read it: numbers in decimal, a switch's
 * boolean as its word. False for a value of no scalar type, and for a
 * boolean where no switch takes it (JSON's true is no link number). */
static int as_text(const struct blob_attr *value, const struct tarvish_bus_arg *arg, char *to, size_t size,
                   const char **text)
{
    switch (blobmsg_type(value)) {
    case BLOBMSG_TYPE_STRING: *text = blobmsg_get_string((struct blob_attr *)value); return 1;
    case BLOBMSG_TYPE_INT8:
        if (!arg->words)
            return 0;
        *text = arg->words[blobmsg_get_u8((struct blob_attr *)value) ? 1 : 0];
        return 1;
    case BLOBMSG_TYPE_INT16: snprintf(to, size, "%d", (int16_t)blobmsg_get_u16((struct blob_attr *)value)); break;
    case BLOBMSG_TYPE_INT32: snprintf(to, size, "%" PRId32, (int32_t)blobmsg_get_u32((struct blob_attr *)value)); break;
    case BLOBMSG_TYPE_INT64: snprintf(to, size, "%" PRId64, (int64_t)blobmsg_get_u64((struct blob_attr *)value)); break;
    default: return 0;
    }
    *text = to;
    return 1;
}

static int refuse(struct ubus_context *ctx, struct ubus_request_data *req, const char *name, const char *why)
{
    snprintf(document, sizeof document, "{\"error\":\"bad input\",\"message\":\"%s: %s\"}", name, why);
    blob_buf_init(&reply, 0);
    blobmsg_add_json_from_string(&reply, document);
    ubus_send_reply(ctx, req, reply.head);
    return UBUS_STATUS_INVALID_ARGUMENT;
}

static int call(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                const char *name, struct blob_attr *msg)
{
    size_t method = 0;
    while (method + 1 < (size_t)obj->n_methods && strcmp(methods[method].name, name) != 0)
        ++method;
    struct blobmsg_policy any[tarvish_bus_args_max];
    struct blob_attr *tb[tarvish_bus_args_max];
    struct tarvish_bus_given given[tarvish_bus_args_max];
    const int n = methods[method].n_policy;
    size_t used = 0, wanted = 0;

    /* Any type at first, so that a wrong one is told, not taken for a missing one. */
    for (int i = 0; i < n; ++i)
        any[i] = (struct blobmsg_policy){policies[method][i].name, BLOBMSG_TYPE_UNSPEC};
    blobmsg_parse(any, n, tb, blob_data(msg), blob_len(msg));
    memset(given, 0, sizeof given);
    for (int i = 0; i < n; ++i) {
        const struct tarvish_bus_arg *arg = &args[method][i];
        if (!tb[i])
            continue;
        given[i].given = 1;
        if (arg->type != TARVISH_BUS_LIST) {
            if (!as_text(tb[i], arg, scalars[i], sizeof scalars[i], &given[i].text))
                return refuse(ctx, req, arg->name,
                              arg->words ? "a boolean, a number or a string expected" : "a number or a string expected");
            continue;
        }
        if (blobmsg_type(tb[i]) != BLOBMSG_TYPE_ARRAY)
            return refuse(ctx, req, arg->name, "an array expected");
        given[i].items = items + used;
        struct blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, tb[i], rem) {
            if (used == list_max)
                return refuse(ctx, req, arg->name, "more than 4096 items");
            if (!as_text(cur, arg, item_text[used], sizeof item_text[used], &items[used]))
                return refuse(ctx, req, arg->name, "an array of numbers or strings expected");
            ++used;
            ++given[i].count;
        }
    }

    const int outcome = tarvish_bus_call(name, given, document, sizeof document, &wanted);
    if (wanted >= sizeof document)
        return UBUS_STATUS_NO_MEMORY;
    blob_buf_init(&reply, 0);
    if (!blobmsg_add_json_from_string(&reply, document))
        return UBUS_STATUS_UNKNOWN_ERROR;
    ubus_send_reply(ctx, req, reply.head);
    switch (outcome) {
    case 0: return UBUS_STATUS_OK;
    case 1: return UBUS_STATUS_UNKNOWN_ERROR; /* the driver's refusal, named in the answer */
    case 2: return UBUS_STATUS_INVALID_ARGUMENT;
    default: return UBUS_STATUS_SYSTEM_ERROR; /* the device or a system call */
    }
}

/* rpcd finds a plugin by the symbol rpc_plugin: the list head it links
 * plugins through, then the function it calls with its context. rpcd's own
 * header for it is not installed by every build of rpcd; its operations go
 * unused here. */
struct rpc_daemon_ops;
struct rpc_plugin {
    struct list_head list;
    int (*init)(const struct rpc_daemon_ops *ops, struct ubus_context *ctx);
};

static int init(const struct rpc_daemon_ops *ops, struct ubus_context *ctx)
{
    (void)ops;
    tarvish_bus_init();
    size_t count = tarvish_bus_methods();
    if (count > methods_max)
        count = methods_max;
    for (size_t m = 0; m < count; ++m) {
        const size_t n = tarvish_bus_args(m, args[m]);
        for (size_t i = 0; i < n; ++i)
            policies[m][i] = (struct blobmsg_policy){args[m][i].name, policy_type(args[m][i].type)};
        methods[m] = (struct ubus_method){.name = tarvish_bus_method(m), .handler = call,
                                          .policy = policies[m], .n_policy = (int)n};
    }
    object_type = (struct ubus_object_type){.name = "tarvish", .methods = methods, .n_methods = (int)count};
    object = (struct ubus_object){.name = "tarvish", .type = &object_type, .methods = methods,
                                  .n_methods = (int)count};
    return ubus_add_object(ctx, &object);
}

__attribute__((visibility("default"))) struct rpc_plugin rpc_plugin = {.init = init};
