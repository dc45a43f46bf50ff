// A function of its own: decodes its event into a record and answers with
// another.
#include <string>

#include "fnrt/function.h"

struct Visitor {
  std::string name;
};
FN_RECORD(Visitor, name)

struct Welcome {
  std::string greeting;
};
FN_RECORD(Welcome, greeting)

Welcome Greet(const Visitor& visitor) { return {"Hello from outside, " + visitor.name}; }

int main() { fnrt::Start(Greet); }
