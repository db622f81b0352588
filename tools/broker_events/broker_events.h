/*
 * Broker client events: a mosquitto 2.0 plugin that publishes, for every client, a JSON event on
 * $SYS/brokers/<node>/clients/<clientid>/connected once its login is accepted and on
 * .../disconnected when its connection ends, with the reason.
 *
 * mosquitto 2.0 has no "client connected" event for plugins. A login is seen by
 * MOSQ_EVT_BASIC_AUTH, where the plugin leaves the decision to the other authenticators, and was
 * accepted when its client is still there at the next MOSQ_EVT_TICK, which ends every pass of the
 * broker's loop (a refused client is dropped while its CONNECT is handled).
 *
 * All callbacks run on the broker's single main thread; nothing here is locked.
 */
#ifndef BROKER_EVENTS_H
#define BROKER_EVENTS_H

#include <stdbool.h>

struct mosquitto;

/* Settings from the plugin_opt_ lines. */
struct broker_events_options {
    char* node;             /* <node> level of the topics */
    bool accept_all_logins; /* answer every login with "accepted" instead of passing it on */
};

extern struct broker_events_options broker_events_opts;

/* ---- logins.c: logins seen but not yet announced ---- */

int on_basic_auth(int event, void* event_data, void* userdata);
int on_tick(int event, void* event_data, void* userdata);
/* Drops what is still pending (at plugin clean-up). */
void logins_clear(void);

/* A pending login of this client, removed from the pending list; NULL when there is none. The
 * caller frees it with login_free. */
struct login {
    struct mosquitto* client;
    char* clientid; /* as the client sent it; the broker clears it on a refusal */
    char* username; /* NULL when the client gave none */
    char* address;
};
struct login* logins_take(const struct mosquitto* client);
void login_free(struct login* login);
/* True when another client's login with this client id is pending: the broker is handing the
 * session over to it. */
bool logins_has_other(const struct mosquitto* client, const char* clientid);
/* True once any login has been seen. */
bool logins_seen_any(void);

/* ---- online.c: clients announced as connected ---- */

/* False when out of memory. */
bool online_add(const struct mosquitto* client);
/* False when the client was not in the set. */
bool online_remove(const struct mosquitto* client);
void online_clear(void);

/* ---- on_disconnect.c ---- */

int on_disconnect(int event, void* event_data, void* userdata);

/* ---- disconnect_reason.c ---- */

/* The reason text of a client's disconnection: normal, kicked, keepalive_timeout, tcp_closed or
 * internal_error. mosq_reason is the MOSQ_ERR_* code of the event, negative when the broker gives
 * none. REQUIRES to be called from the MOSQ_EVT_DISCONNECT callback, while the broker still holds
 * the client's socket. */
const char* disconnect_reason(struct mosquitto* client, int mosq_reason, bool taken_over);

/* Looks up the broker functions the reason is read from; logs what is missing. */
void disconnect_reason_init(void);

/* ---- event.c ---- */

/* Publishes the connected event of a client whose login was accepted. */
void publish_connected(const struct mosquitto* client);

/* Publishes a disconnected event. username may be NULL. */
void publish_disconnected(const char* clientid, const char* username, const char* address,
                          const char* reason);

#endif
