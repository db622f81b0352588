/*
 * MOSQ_EVT_DISCONNECT: every connection the broker ends or loses, logged in or not.
 */
#include <mosquitto.h>
#include <mosquitto_broker.h>

#include "broker_events.h"

int on_disconnect(int event, void* event_data, void* userdata) {
    (void)event;
    (void)userdata;
    const struct mosquitto_evt_disconnect* ed = event_data;
    struct mosquitto* client = ed->client;
    const char* clientid = mosquitto_client_id(client);
    struct login* login = logins_take(client);

    if (!clientid) {
        /* The broker clears the client id when it refuses a login; without a login seen this was
         * a connection that never got as far as a login check. */
        if (login) {
            publish_disconnected(login->clientid, login->username, login->address,
                                 "not_authorized");
        }
        login_free(login);
        return MOSQ_ERR_SUCCESS;
    }
    if (login) {
        /* Accepted and gone again before the tick that would have announced it. */
        publish_connected(client);
        login_free(login);
    } else if (!online_remove(client)) {
        /* Not announced: a kept session without a connection, ended as its client comes back,
         * or a login that did not pass through the check the plugin sees. */
        static bool warned;
        if (!logins_seen_any() && !warned) {
            warned = true;
            mosquitto_log_printf(MOSQ_LOG_WARNING,
                                 "broker_events: %s disconnected, but no login has been seen: an "
                                 "auth plugin configured before this one answers the logins, or "
                                 "the client used extended authentication; no events for it",
                                 clientid);
        }
        return MOSQ_ERR_SUCCESS;
    }
    const char* reason = disconnect_reason(client, ed->reason, logins_has_other(client, clientid));
    publish_disconnected(clientid, mosquitto_client_username(client),
                         mosquitto_client_address(client), reason);
    return MOSQ_ERR_SUCCESS;
}
