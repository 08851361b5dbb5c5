#pragma once
// What differs between the two ways children run on POSIX systems, for
// child_process_posix.cpp: the Linux one (child_process_linux.cpp: a pidfd
// for the end, the parent-death signal) and the portable one
// (child_process_portable.cpp: SIGCHLD on the loop, a watcher process in
// place of the parent-death signal), which macOS uses and Linux can build.
// The functions marked "in the child" run between fork and exec and call
// async-signal-safe functions only.
#ifndef _WIN32

#include <sys/types.h>

#include <string>

namespace vexmoor::platform::posix_children {

// A quiet child's niceness: the lowest, but not the idle policy.
inline constexpr int BACKGROUND_NICENESS = 19;

// The system's text for an errno value.
std::string system_reason(int error);

// Makes a pipe whose ends close on exec; false with errno set when it cannot.
bool open_pipe(int ends[2]);

// Lets fewer, larger writes through the child's input pipe where the system
// allows a larger pipe.
void enlarge_input_pipe(int write_end);

// Gets the service ready for a start, in the service before the fork.
void prepare_start();

// In the child (and a watcher): default handling of every signal and an
// empty mask, whatever the service set.
void reset_signals();

// In the child: gives a quiet child the idle I/O class where the system has one.
void lower_io_priority();

// In the child, after its process group is set: the child dies with the
// service where the system can promise it; false with errno set when it
// cannot, and the child must not run when the service is already gone.
bool die_with_service(pid_t service);

// In the child: closes every descriptor above standard error except `keep`,
// whatever the libraries that opened them asked for.
void close_descriptors_except(int keep);

}  // namespace vexmoor::platform::posix_children

#endif  // _WIN32
