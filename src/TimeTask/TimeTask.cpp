// Timed tasks: none yet.
#include "TimeTask/TimeTask.h"

namespace TimeTask {

void Init() {}

}  // namespace TimeTask
