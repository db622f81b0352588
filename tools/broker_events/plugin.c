/*
 * Entry points of the broker client events plugin (mosquitto plugin interface version 5) and its
 * options:
 *   plugin_opt_node NAME             the <node> topic level; default the host name
 *   plugin_opt_accept_all_logins B   true: accept every login, for a broker without any other
 *                                    authentication. Listening to logins makes this an auth
 *                                    plugin, and mosquitto refuses a client that gives a user name
 *                                    when every auth plugin passes, even with allow_anonymous.
 */
#define _DEFAULT_SOURCE /* gethostname */
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "broker_events.h"

/* Keeps the entry points visible to the broker even when the library is built with hidden symbols
   by default. */
#define EXPORT __attribute__((visibility("default")))

/* Shared with the other files: event.c reads `node` and logins.c reads `accept_all_logins`.
   release zeroes it. */
struct broker_events_options broker_events_opts;

/* Kept so release can unregister the callbacks. */
static mosquitto_plugin_id_t* plugin_id;

/* The same table drives registration and unregistration, so the two always match. */
static const struct {
    int event;
    MOSQ_FUNC_generic_callback cb;
} callbacks[] = {
    {MOSQ_EVT_BASIC_AUTH, on_basic_auth},
    {MOSQ_EVT_TICK, on_tick},
    {MOSQ_EVT_DISCONNECT, on_disconnect},
};
enum { callback_count = sizeof callbacks / sizeof callbacks[0] };

/* Accepts only interface version 5; returning -1 when the broker does not offer it refuses the
   load. */
EXPORT int mosquitto_plugin_version(int supported_version_count, const int* supported_versions) {
    for (int i = 0; i < supported_version_count; i++) {
        if (supported_versions[i] == 5) return 5;
    }
    return -1;
}

/* Keys are matched without regard to case. A missing value counts as an empty string, which both
   options reject. A repeated node option keeps the last value and frees the earlier one, and any
   unknown key fails the init. */
static int parse_options(struct mosquitto_opt* options, int option_count) {
    for (int i = 0; i < option_count; i++) {
        const char* key = options[i].key;
        const char* value = options[i].value ? options[i].value : "";
        if (strcasecmp(key, "node") == 0) {
            if (value[0] == '\0') {
                mosquitto_log_printf(MOSQ_LOG_ERR, "broker_events: plugin_opt_node is empty");
                return MOSQ_ERR_INVAL;
            }
            mosquitto_free(broker_events_opts.node);
            broker_events_opts.node = mosquitto_strdup(value);
        } else if (strcasecmp(key, "accept_all_logins") == 0) {
            if (strcasecmp(value, "true") == 0) {
                broker_events_opts.accept_all_logins = true;
            } else if (strcasecmp(value, "false") == 0) {
                broker_events_opts.accept_all_logins = false;
            } else {
                mosquitto_log_printf(MOSQ_LOG_ERR,
                                     "broker_events: plugin_opt_accept_all_logins must be true or "
                                     "false, not '%s'",
                                     value);
                return MOSQ_ERR_INVAL;
            }
        } else {
            mosquitto_log_printf(MOSQ_LOG_ERR, "broker_events: unknown option plugin_opt_%s", key);
            return MOSQ_ERR_INVAL;
        }
    }
    if (!broker_events_opts.node) {
        char host[256] = "";
        /* One byte is held back so the name stays terminated if gethostname truncates it without a
           NUL. A failed call or an empty name falls back to "mosquitto". */
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') strcpy(host, "mosquitto");
        broker_events_opts.node = mosquitto_strdup(host);
    }
    /* Fails only when copying the name ran out of memory. */
    return broker_events_opts.node ? MOSQ_ERR_SUCCESS : MOSQ_ERR_NOMEM;
}

/* Unregisters every callback in the table, including any never registered after a failed init, and
   ignores the results. It then empties the pending logins and the online set and zeroes the
   options, so a later init starts from the defaults. */
static void release(void) {
    for (int i = 0; i < callback_count; i++) {
        mosquitto_callback_unregister(plugin_id, callbacks[i].event, callbacks[i].cb, NULL);
    }
    logins_clear();
    online_clear();
    mosquitto_free(broker_events_opts.node);
    memset(&broker_events_opts, 0, sizeof broker_events_opts);
}

EXPORT int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** userdata,
                                 struct mosquitto_opt* options, int option_count) {
    (void)userdata;
    plugin_id = identifier;
    int rc = parse_options(options, option_count);
    /* Registration stops at the first failure, and release then undoes whatever part succeeded. */
    for (int i = 0; rc == MOSQ_ERR_SUCCESS && i < callback_count; i++) {
        rc = mosquitto_callback_register(identifier, callbacks[i].event, callbacks[i].cb, NULL,
                                         NULL);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        release();
        return rc;
    }
    /* Only reached after every callback is registered. It looks up the broker's state function
       that disconnect_reason relies on. */
    disconnect_reason_init();
    mosquitto_log_printf(MOSQ_LOG_INFO, "broker_events: client events on $SYS/brokers/%s/clients/",
                         broker_events_opts.node);
    return MOSQ_ERR_SUCCESS;
}

EXPORT int mosquitto_plugin_cleanup(void* userdata, struct mosquitto_opt* options,
                                    int option_count) {
    (void)userdata;
    (void)options;
    (void)option_count;
    /* Same teardown as a failed init. */
    release();
    return MOSQ_ERR_SUCCESS;
}
