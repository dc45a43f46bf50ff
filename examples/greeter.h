#pragma once

// A function that decodes its event into a record and answers with another:
//   {"name": "Ada"}  ->  {"greeting":"Hello, Ada"}
#include <string>

#include "fnrt/function.h"

struct Person {
  std::string name;
};
FN_RECORD(Person, name)

struct Greeting {
  std::string greeting;
};
FN_RECORD(Greeting, greeting)

inline Greeting Greet(const Person& person) { return {"Hello, " + person.name}; }
