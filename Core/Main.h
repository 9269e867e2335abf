#pragma once
// TMainClass: the service's one main object. Its constructor brings the
// whole service up in a fixed order and its destructor takes it down in the
// reverse order; a failing start-up step takes down what was built and
// raises. Created and freed by the service host's start and stop events.

class TMainClass {
public:
  TMainClass();
  ~TMainClass();
  TMainClass(const TMainClass &) = delete;
  TMainClass &operator=(const TMainClass &) = delete;
};
