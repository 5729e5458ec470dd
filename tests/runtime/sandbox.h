// Runs arbitrary Vesk code where it can do no harm: in a child process that can open no file, whose
// standard streams lead nowhere, and that is stopped when it runs on. Whatever the code defines,
// rebinds or allocates is gone with the child.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

enum Ending { ENDING_ORDERLY, ENDING_OUT_OF_TIME, ENDING_CRASH };

// Returning and calling `exit` are both orderly. A sanitizer's report is a crash.
Ending run_in_sandbox(const std::function<void()>& body);

// For the child: it is stopped once it has used this much processor time from now on.
void limit_time(std::chrono::milliseconds time);

// Zero-filled memory in which the parent sees what its children write.
void* allocate_shared(std::size_t size);
