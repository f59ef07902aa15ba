# Sourced: ends the test where the management plane cannot run here, with
# one line (status 77, skipped; or 1 where its build failed).
if [ -n "${TARVISH_PLANE_ERROR:-}" ]; then
    echo "$TARVISH_PLANE_ERROR"
    exit 1
elif [ -n "${TARVISH_PLANE_MISSING:-}" ]; then
    echo "skipped: $TARVISH_PLANE_MISSING"
    exit 77
fi
