/*
 * Why a client's connection ended.
 *
 * A broker that passes the reason as a MOSQ_ERR_* code gets it mapped directly:
 *   MOSQ_ERR_SUCCESS                        DISCONNECT packet            -> normal
 *   MOSQ_ERR_KEEPALIVE                      keep-alive expired           -> keepalive_timeout
 *   MOSQ_ERR_CONN_LOST                      socket closed or broken      -> tcp_closed
 *   MOSQ_ERR_AUTH, MOSQ_ERR_ACL_DENIED      refused                      -> not_authorized
 *   MOSQ_ERR_ADMINISTRATIVE_ACTION          kicked by a plugin           -> kicked
 *   anything else (MOSQ_ERR_PROTOCOL, MOSQ_ERR_MALFORMED_PACKET, MOSQ_ERR_OVERSIZE_PACKET,
 *   MOSQ_ERR_NOMEM, ...)                    protocol error or failure    -> internal_error
 * A session taken over by a new connection with the same client id is kicked whatever the code.
 *
 * mosquitto 2.0 passes -1 for every disconnection, so the reason is read from what the broker
 * still holds when it calls the plugin, in this order:
 *   - the client's state (mosquitto__get_state, exported by the 2.0 broker but not part of the
 *     plugin API, so looked up at run time): "disconnecting" after a DISCONNECT packet -> normal;
 *     "duplicate" for a session taken over -> kicked;
 *   - the client's socket, not yet closed: the peer has closed or reset it -> tcp_closed; it is
 *     open and nothing has arrived for a whole keep-alive period -> keepalive_timeout (mosquitto
 *     drops a client after 1.5 periods); it is open and recently active -> internal_error (the
 *     broker dropped a live client: protocol error, malformed or oversized packet);
 *   - no socket to look at -> internal_error.
 * Refused logins (not_authorized) are told apart before this, by on_disconnect.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include "broker_events.h"

/* Values of mosquitto 2.0's enum mosquitto_client_state. */
enum { cs_disconnecting = 2, cs_duplicate = 17, cs_disconnect_with_will = 18 };

static int (*get_state)(const struct mosquitto*);

void disconnect_reason_init(void) {
    /* The POSIX way to take a function pointer from dlsym. */
    *(void**)&get_state = dlsym(RTLD_DEFAULT, "mosquitto__get_state");
    if (!get_state) {
        mosquitto_log_printf(MOSQ_LOG_WARNING,
                             "broker_events: this broker does not export mosquitto__get_state: "
                             "a DISCONNECT packet is reported as tcp_closed or internal_error");
    }
}

static const char* from_mosq_err(int rc) {
    switch (rc) {
        case MOSQ_ERR_SUCCESS:
            return "normal";
        case MOSQ_ERR_KEEPALIVE:
            return "keepalive_timeout";
        case MOSQ_ERR_CONN_LOST:
            return "tcp_closed";
        case MOSQ_ERR_AUTH:
        case MOSQ_ERR_ACL_DENIED:
            return "not_authorized";
        case MOSQ_ERR_ADMINISTRATIVE_ACTION:
            return "kicked";
        default:
            return "internal_error";
    }
}

enum socket_check { not_client, client_socket_open, client_socket_reset };

/* Whether fd is the client's TCP socket: its peer has the client's address, or it has none left
 * because the peer reset the connection. */
static enum socket_check check_socket(int fd, const char* address) {
    int type = 0;
    socklen_t type_len = sizeof type;
    if (fd < 0 || !address || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 ||
        type != SOCK_STREAM) {
        return not_client;
    }
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(fd, (struct sockaddr*)&peer, &len) != 0) {
        struct tcp_info info;
        socklen_t info_len = sizeof info;
        return errno == ENOTCONN && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0 &&
                       info.tcpi_state == TCP_CLOSE
                   ? client_socket_reset
                   : not_client;
    }
    const void* ip;
    if (peer.ss_family == AF_INET) {
        ip = &((const struct sockaddr_in*)&peer)->sin_addr;
    } else if (peer.ss_family == AF_INET6) {
        ip = &((const struct sockaddr_in6*)&peer)->sin6_addr;
    } else {
        return not_client;
    }
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(peer.ss_family, ip, text, sizeof text) && strcmp(text, address) == 0
               ? client_socket_open
               : not_client;
}

static const char* from_socket(const struct mosquitto* client) {
    /* The plugin API does not give the socket; mosquitto 2.0 keeps it in the first int of its
     * client structure, or in the second when built with epoll (an identifier comes first). A
     * candidate counts only when it checks out as the client's, so a broker laid out otherwise
     * gives "unknown", not another client's socket. */
    const int* head = (const int*)client;
    const char* address = mosquitto_client_address(client);
    int fd = -1;
    for (int i = 1; i >= 0 && fd < 0; i--) {
        const enum socket_check check = check_socket(head[i], address);
        if (check == client_socket_reset) return "tcp_closed";
        if (check == client_socket_open) fd = head[i];
    }
    if (fd < 0) return "internal_error";

    struct tcp_info info;
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return "internal_error";
    if (info.tcpi_state != TCP_ESTABLISHED) return "tcp_closed"; /* FIN received */
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return "tcp_closed";

    const int keepalive = mosquitto_client_keepalive(client);
    if (keepalive > 0 && info.tcpi_last_data_recv >= (unsigned)keepalive * 1000u) {
        return "keepalive_timeout";
    }
    return "internal_error";
}

const char* disconnect_reason(struct mosquitto* client, int mosq_reason, bool taken_over) {
    const int state = get_state ? get_state(client) : -1;
    if (taken_over || state == cs_duplicate) return "kicked";
    if (mosq_reason >= 0) return from_mosq_err(mosq_reason);
    if (state == cs_disconnecting || state == cs_disconnect_with_will) return "normal";
    return from_socket(client);
}
