// The NATS subjects served (connection and subscriptions land with the command subjects).
#include "Nats/Nats.h"

namespace Nats {

void NatsInit() {}

}  // namespace Nats
