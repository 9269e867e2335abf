#pragma once
// The frame of a benchmark that runs services in network namespaces of its
// own.

#include <functional>

// Runs Body with libcurl set up, and returns its status: 2 with the reason
// on standard error when namespaces cannot be made here, 1 with the message
// when Body raises. Name heads the messages.
int RunNamespaceBench(const char *Name, const std::function<int()> &Body);
