// Start-up of the Device record group: registers its records with the mapper and opens its caches.
#pragma once

namespace Device {

// Registers Device, DeviceSensor, DeviceSnOld, DeviceDataOld, DeviceParameter,
// DeviceSensorParameter and DeviceTask (in that order) and opens redis_Device,
// redis_DeviceSensor, redis_DeviceData and redis_DeviceSensorParameter with the Redis settings.
// False when redis_Device or redis_DeviceSensor could not be opened (start-up must stop); the
// other two caches are logged and left failing every request. REQUIRES conf:: and logs:: to be
// initialised; call once, before any other operation of the group.
bool Init();

}  // namespace Device
