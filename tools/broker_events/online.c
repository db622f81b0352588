/*
 * The clients announced as connected and not yet as disconnected. The broker also reports the
 * end of client records that have no connection, such as a kept session that a reconnecting
 * client takes back; those must not give a second disconnected event.
 *
 * An open-addressing set of client pointers. A pointer leaves the set before the broker can free
 * its client, so a pointer in the set always names a live client.
 */
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <stdint.h>

#include "broker_events.h"

static const struct mosquitto** slots;
static size_t slot_count, used; /* slot_count is 0 or a power of two */

static size_t home(const struct mosquitto* client) {
    uintptr_t h = (uintptr_t)client;
    h ^= h >> 33;
    h *= (uintptr_t)0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return (size_t)h & (slot_count - 1);
}

static bool insert(const struct mosquitto* client) {
    for (size_t i = home(client);; i = (i + 1) & (slot_count - 1)) {
        if (slots[i] == client) return false;
        if (!slots[i]) {
            slots[i] = client;
            used++;
            return true;
        }
    }
}

bool online_add(const struct mosquitto* client) {
    if ((used + 1) * 2 > slot_count) {
        const size_t old_count = slot_count;
        const struct mosquitto** old = slots;
        const size_t count = old_count ? old_count * 2 : 1024;
        const struct mosquitto** grown = mosquitto_calloc(count, sizeof *grown);
        if (!grown) return false;
        slots = grown;
        slot_count = count;
        used = 0;
        for (size_t i = 0; i < old_count; i++) {
            if (old[i]) insert(old[i]);
        }
        mosquitto_free(old);
    }
    insert(client);
    return true;
}

bool online_remove(const struct mosquitto* client) {
    if (slot_count == 0) return false;
    size_t i = home(client);
    while (slots[i] != client) {
        if (!slots[i]) return false;
        i = (i + 1) & (slot_count - 1);
    }
    /* Close the gap: move back later entries of the run that may no longer be found past it. */
    for (size_t j = (i + 1) & (slot_count - 1); slots[j]; j = (j + 1) & (slot_count - 1)) {
        const size_t h = home(slots[j]);
        const bool reachable = i <= j ? (i < h && h <= j) : (i < h || h <= j);
        if (!reachable) {
            slots[i] = slots[j];
            i = j;
        }
    }
    slots[i] = NULL;
    used--;
    return true;
}

void online_clear(void) {
    mosquitto_free(slots);
    slots = NULL;
    slot_count = used = 0;
}
