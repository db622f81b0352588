// Timed tasks of the service. None is scheduled yet: the start hook exists so that start-up has
// one place to start them.
#pragma once

namespace TimeTask {

// Start hook, run on a task of its own at start-up; returns at once.
void Init();

}  // namespace TimeTask
