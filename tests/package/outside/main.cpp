// A function of its own: answers every invocation with its own text.
#include <string>
#include <utility>

#include "fnrt/base/error.h"
#include "fnrt/server/start.h"

std::pair<std::string, base::Error> Greet() { return {"Hello from outside", base::Error()}; }

int main() { server::Start(Greet); }
