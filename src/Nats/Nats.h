// The NATS subjects this service serves to the platform's other services.
#pragma once

namespace Nats {

// Connects to NatsServer_Url and subscribes the subjects of this instance; run on a task of its
// own at start-up.
void NatsInit();

}  // namespace Nats
