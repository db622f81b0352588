/*
 * The events as published: topic $SYS/brokers/<node>/clients/<clientid>/<connected|disconnected>
 * and a compact JSON object. Client ids and user names come from the clients, so the JSON writer
 * escapes everything JSON requires and replaces bytes that are not UTF-8, and the topic level
 * percent-encodes the characters that would split it or turn it into a wildcard.
 */
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "broker_events.h"

/* A growable NUL-terminated string. A zeroed struct is an empty buffer with nothing allocated, and
   after the first failed allocation `failed` stays set and every later append is skipped, so
   callers check it once at the end, as publish does. */
struct buf {
    char* data;
    size_t len, cap;
    bool failed;
};

static void buf_add(struct buf* b, const char* s, size_t n) {
    if (b->failed) return;
    /* One byte more than the text is reserved for the terminator. Capacity starts at 256 and
       doubles until the text fits: with len 250 and n 10, 261 bytes are needed, so 256 becomes
       512. */
    if (b->len + n + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (b->len + n + 1 > cap) cap *= 2;
        char* grown = mosquitto_realloc(b->data, cap);
        /* A failed realloc leaves `data` as it was, still owned by the buffer, so publish can
           still free it. */
        if (!grown) {
            b->failed = true;
            return;
        }
        b->data = grown;
        b->cap = cap;
    }
    memcpy(b->data + b->len, s, n);
    b->len += n;
    b->data[b->len] = '\0';
}

static void buf_str(struct buf* b, const char* s) {
    buf_add(b, s, strlen(s));
}

/* Formats into a 64-byte stack buffer and appends at most 63 bytes of the result; a longer result
   is cut short. Here it only formats numbers and short escapes. A negative or zero count appends
   nothing. */
static void buf_printf(struct buf* b, const char* fmt, ...) {
    char tmp[64];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    if (n > 0) buf_add(b, tmp, (size_t)n < sizeof tmp ? (size_t)n : sizeof tmp - 1);
}

/* Length of the well-formed UTF-8 sequence at s (at most n bytes), 0 when it is not one. */
static size_t utf8_len(const unsigned char* s, size_t n) {
    size_t len;
    unsigned min;
    unsigned cp;
    if (s[0] < 0x80) return 1;
    if ((s[0] & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = s[0] & 0x1F;
    } else if ((s[0] & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = s[0] & 0x0F;
    } else if ((s[0] & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = s[0] & 0x07;
    } else {
        return 0;
    }
    /* A sequence cut short by the end of the string is rejected, because `len` bytes are not left. */
    if (len > n) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        /* Decoding E2 82 AC gives 0x2 (from E2 & 0x0F), then 0x82, then 0x20AC, which is at least
           0x800, so the length is 3. C0 80 decodes to 0, below 0x80, so it is overlong and
           rejected. */
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    /* Overlong forms, surrogates and code points past U+10FFFF are not UTF-8. */
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return len;
}

static void json_string(struct buf* b, const char* s) {
    const unsigned char* p = (const unsigned char*)s;
    size_t n = strlen(s);
    buf_add(b, "\"", 1);
    /* Walks with the count of bytes left, so utf8_len never looks past the terminator. */
    while (n > 0) {
        const unsigned char c = *p;
        size_t step = 1;
        if (c == '"') {
            buf_add(b, "\\\"", 2);
        } else if (c == '\\') {
            buf_add(b, "\\\\", 2);
        } else if (c == '\n') {
            buf_add(b, "\\n", 2);
        } else if (c == '\r') {
            buf_add(b, "\\r", 2);
        } else if (c == '\t') {
            buf_add(b, "\\t", 2);
        } else if (c < 0x20 || c == 0x7F) {
            buf_printf(b, "\\u%04x", c);
        } else if (c < 0x80) {
            buf_add(b, (const char*)p, 1);
        } else if ((step = utf8_len(p, n)) > 0) {
            buf_add(b, (const char*)p, step);
        } else {
            buf_str(b, "\\ufffd");
            step = 1;
        }
        p += step;
        n -= step;
    }
    buf_add(b, "\"", 1);
}

/* One topic level: '/' would add levels, '+' and '#' are wildcards and may not be published;
 * '%' is encoded too so that the level decodes back to the client id. */
static void topic_level(struct buf* b, const char* s) {
    for (; *s; s++) {
        /* Client id "a/b+%" becomes "a%2Fb%2B%25". */
        if (*s == '/' || *s == '+' || *s == '#' || *s == '%') {
            buf_printf(b, "%%%02X", (unsigned char)*s);
        } else {
            buf_add(b, s, 1);
        }
    }
}

/* Takes over `body`: its data is freed on every path, together with the topic, whether or not the
   publish happened. */
static void publish(const char* clientid, const char* kind, struct buf* body) {
    struct buf topic = {0};
    buf_str(&topic, "$SYS/brokers/");
    topic_level(&topic, broker_events_opts.node);
    buf_str(&topic, "/clients/");
    topic_level(&topic, clientid);
    buf_str(&topic, "/");
    buf_str(&topic, kind);
    /* Any failed append to either buffer shows up here, because every later append was skipped. */
    if (topic.failed || body->failed) {
        mosquitto_log_printf(MOSQ_LOG_ERR, "broker_events: out of memory, %s event of %s lost",
                             kind, clientid);
    } else {
        /* A NULL client id publishes to all subscribers; the event goes out at QoS 0, not retained
           and without properties. */
        const int rc = mosquitto_broker_publish_copy(NULL, topic.data, (int)body->len, body->data,
                                                     0, false, NULL);
        if (rc != MOSQ_ERR_SUCCESS) {
            mosquitto_log_printf(MOSQ_LOG_ERR, "broker_events: %s event of %s not published: %s",
                                 kind, clientid, mosquitto_strerror(rc));
        }
    }
    mosquitto_free(topic.data);
    mosquitto_free(body->data);
}

/* Opens the JSON object and leaves it open. Each caller adds its own fields and closes it with the
   "ts" field. A missing user name or address is written as "". */
static void common_fields(struct buf* b, const char* clientid, const char* username,
                          const char* address) {
    buf_str(b, "{\"clientid\":");
    json_string(b, clientid);
    buf_str(b, ",\"username\":");
    json_string(b, username ? username : "");
    buf_str(b, ",\"ipaddress\":");
    json_string(b, address ? address : "");
}

void publish_connected(const struct mosquitto* client) {
    const char* clientid = mosquitto_client_id(client);
    /* A client without an id gives no event. */
    if (!clientid) return;
    struct buf b = {0};
    common_fields(&b, clientid, mosquitto_client_username(client),
                  mosquitto_client_address(client));
    buf_printf(&b, ",\"proto_ver\":%d", mosquitto_client_protocol_version(client));
    buf_printf(&b, ",\"keepalive\":%d", mosquitto_client_keepalive(client));
    buf_str(&b, mosquitto_client_clean_session(client) ? ",\"clean_start\":true"
                                                       : ",\"clean_start\":false");
    /* ts is in Unix seconds. */
    buf_printf(&b, ",\"ts\":%lld}", (long long)time(NULL));
    publish(clientid, "connected", &b);
}

/* Takes strings rather than the client, so on_disconnect can pass copies saved at login when the
   broker has already cleared a refused client's id. */
void publish_disconnected(const char* clientid, const char* username, const char* address,
                          const char* reason) {
    struct buf b = {0};
    common_fields(&b, clientid, username, address);
    buf_str(&b, ",\"reason\":");
    json_string(&b, reason);
    buf_printf(&b, ",\"ts\":%lld}", (long long)time(NULL));
    publish(clientid, "disconnected", &b);
}
