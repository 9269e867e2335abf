#pragma once
// The type of the service's worker-thread base (Core/Types.h), for a test
// program whose own files see the console's base of the same name. Naming
// it brings the service's class, with its HandleError, into the program.

#include <typeinfo>

const std::type_info &ServiceWaitableThreadType();
