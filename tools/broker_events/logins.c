/*
 * Logins between MOSQ_EVT_BASIC_AUTH and the broker's verdict. The broker asks for a login's
 * check while it handles the CONNECT packet; a refusal drops the client before that handling
 * returns, and an acceptance first takes the session from any client connected with the same id.
 * Logins still pending at the next tick were accepted: announcing them only then puts a taken-over
 * client's disconnected event before its successor's connected event.
 */
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <string.h>

#include "broker_events.h"

static struct login** pending;
static size_t pending_len, pending_cap;
static bool seen_any;

static char* dup_or_null(const char* s) {
    return s ? mosquitto_strdup(s) : NULL;
}

void login_free(struct login* login) {
    if (!login) return;
    mosquitto_free(login->clientid);
    mosquitto_free(login->username);
    mosquitto_free(login->address);
    mosquitto_free(login);
}

int on_basic_auth(int event, void* event_data, void* userdata) {
    (void)event;
    (void)userdata;
    const struct mosquitto_evt_basic_auth* ed = event_data;
    const int verdict =
        broker_events_opts.accept_all_logins ? MOSQ_ERR_SUCCESS : MOSQ_ERR_PLUGIN_DEFER;
    seen_any = true;

    /* The same client checked twice before a tick is still one login. */
    for (size_t i = 0; i < pending_len; i++) {
        if (pending[i]->client == ed->client) return verdict;
    }
    const char* clientid = mosquitto_client_id(ed->client);
    if (!clientid) return verdict;

    struct login* login = mosquitto_calloc(1, sizeof *login);
    if (login) {
        login->client = ed->client;
        login->clientid = mosquitto_strdup(clientid);
        login->username = dup_or_null(ed->username);
        login->address = dup_or_null(mosquitto_client_address(ed->client));
    }
    if (pending_len == pending_cap) {
        const size_t cap = pending_cap ? pending_cap * 2 : 16;
        struct login** grown = mosquitto_realloc(pending, cap * sizeof *pending);
        if (grown) {
            pending = grown;
            pending_cap = cap;
        }
    }
    if (!login || !login->clientid || pending_len == pending_cap) {
        mosquitto_log_printf(MOSQ_LOG_ERR, "broker_events: out of memory, login of %s not seen",
                             clientid);
        login_free(login);
        return verdict;
    }
    pending[pending_len++] = login;
    return verdict;
}

int on_tick(int event, void* event_data, void* userdata) {
    (void)event;
    (void)event_data;
    (void)userdata;
    for (size_t i = 0; i < pending_len; i++) {
        publish_connected(pending[i]->client);
        if (!online_add(pending[i]->client)) {
            mosquitto_log_printf(MOSQ_LOG_ERR,
                                 "broker_events: out of memory, %s will have no disconnected event",
                                 pending[i]->clientid);
        }
        login_free(pending[i]);
    }
    pending_len = 0;
    return MOSQ_ERR_SUCCESS;
}

struct login* logins_take(const struct mosquitto* client) {
    for (size_t i = 0; i < pending_len; i++) {
        if (pending[i]->client == client) {
            struct login* login = pending[i];
            memmove(&pending[i], &pending[i + 1], (pending_len - i - 1) * sizeof *pending);
            pending_len--;
            return login;
        }
    }
    return NULL;
}

bool logins_has_other(const struct mosquitto* client, const char* clientid) {
    for (size_t i = 0; i < pending_len; i++) {
        if (pending[i]->client != client && strcmp(pending[i]->clientid, clientid) == 0) {
            return true;
        }
    }
    return false;
}

bool logins_seen_any(void) {
    return seen_any;
}

void logins_clear(void) {
    for (size_t i = 0; i < pending_len; i++) login_free(pending[i]);
    mosquitto_free(pending);
    pending = NULL;
    pending_len = pending_cap = 0;
}
