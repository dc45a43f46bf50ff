/*
 * Checks how raw fault data becomes short, readable text. FormatFrame takes an already qualified
 * function name with a source path and line and cuts them down to a frame, while
 * QualifiedFunctionName produces names of that dotted form from mangled linker symbols. The last
 * test covers the reduction of a run-time type to its bare name. The tests share no state, and the
 * table rows are compared exactly, so a changed output format shows up as a failing row.
 */
#include "fnrt/fault/stack_frames.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fnrt/base/type_name.h"

namespace fnrt::fault {
namespace {

// The slashes in the function name decide how much of the path stays. "a/b.c.d" has two package
// segments, a and b, so the file keeps two directories and "/1/2/3/4/5/6.cpp" becomes "4/5/6.cpp";
// the label is what follows the package, "c.d". A path with too few components stays whole,
// leading slash included, as "/main.src" shows.
TEST(FormatFrame, KeepsOnePathComponentPerPackageSegmentPlusOne) {
  struct Case {
    const char* name;
    const char* path;
    const char* want_path;
    const char* want_label;
  };
  const Case cases[] = {
      {"main.Handler", "/var/task/src/app/main.src", "app/main.src", "Handler"},
      {"tools/geo.Area", "/srv/src/tools/geo/area.src", "tools/geo/area.src", "Area"},
      {"tools/geo.Shape.Area", "/srv/src/tools/geo/shape.src", "tools/geo/shape.src", "Shape.Area"},
      {"tools/geo.Area", "area.src", "area.src", "Area"},
      {"main.Handler", "/main.src", "/main.src", "Handler"},
      {"main.Handler", "/x/main.src", "x/main.src", "Handler"},
      {"start", "/lib/start.src", "lib/start.src", "start"},
      {"", "", "", ""},
      {"invocation.Function.Invoke", "/work/src/invocation/function.cpp", "invocation/function.cpp",
       "Function.Invoke"},
      {"a/b.c.d", "/1/2/3/4/5/6.cpp", "4/5/6.cpp", "c.d"},
  };
  for (const Case& c : cases) {
    const StackFrame frame = FormatFrame(c.name, c.path, 17);
    EXPECT_EQ(frame.path, c.want_path) << c.name << " " << c.path;
    EXPECT_EQ(frame.label, c.want_label) << c.name << " " << c.path;
    EXPECT_EQ(frame.line, 17);
  }
  EXPECT_EQ(FormatFrame("", "", 0).line, 0);
}

// A symbol without a named namespace gets the package "main". Lambdas are numbered from one
// although the mangling counts from nothing: "UlvE_" is lambda1 and "UlvE0_" is lambda2.
TEST(QualifiedFunctionName, NamespacesBecomeThePackageAndTheRestTheName) {
  struct Case {
    const char* symbol;
    const char* want;
  };
  const Case cases[] = {
      {"_ZN10invocation8Function6InvokeERKN8messages13InvokeRequestE", "invocation.Function.Invoke"},
      // The runtime's layers under fnrt are the package; fnrt's other code is not.
      {"_ZN4fnrt10invocation8Function6InvokeERKNS_8messages13InvokeRequestE", "invocation.Function.Invoke"},
      {"_ZN4fnrt7testing7Harness4CallEv", "fnrt.testing.Harness.Call"},
      {"_ZN4fnrt5StartEv", "fnrt.Start"},
      {"_Z7HandlerB5cxx11v", "main.Handler"},  // ABI tag, global namespace
      {"_Z8UseTwicev", "main.UseTwice"},
      {"_ZN10invocation12_GLOBAL__N_16HiddenEi", "invocation.Hidden"},
      {"_ZN12_GLOBAL__N_14Test8TestBodyEv", "main.Test.TestBody"},  // file-local, outside any namespace
      {"_ZN1a1b5TwiceIiEET_S2_", "a.b.Twice"},  // template arguments and return type dropped
      {"_ZN10invocation11CatchFaultsIRZ7HandlerB5cxx11vEUlvE_EESt10unique_ptrIiSt14default_deleteIiEEOT_",
       "invocation.CatchFaults"},
      {"_ZZ7HandlerB5cxx11vENKUlvE_clEv", "main.Handler.lambda1"},
      {"_ZZN10invocation8Function6InvokeERKN8messages13InvokeRequestEENKUlvE0_clEv",
       "invocation.Function.Invoke.lambda2"},
      {"_ZNSt6vectorIiSaIiEE9push_backEOi", "std.vector.push_back"},
      {"_ZNK10invocation2OpltERKS0_", "invocation.Op.operator<"},
      {"_ZNK10invocation2OpcvbEv", "invocation.Op.operator bool"},
      {"_ZN10invocation5UseOpEv.cold", "invocation.UseOp"},
      {"start_thread", "start_thread"},  // C functions stay as they are
      {"_Znot_a_mangled_name", "_Znot_a_mangled_name"},
  };
  for (const Case& c : cases) EXPECT_EQ(QualifiedFunctionName(c.symbol), c.want) << c.symbol;
}

namespace inner {
// The argument std::vector<int> carries a "::" of its own inside the angle brackets, so cutting at
// the last "::" of the full name would not yield "Tagged".
template <class T>
struct Tagged : std::logic_error {
  using std::logic_error::logic_error;
};
}  // namespace inner
struct Plain {};

TEST(BareTypeName, DropsNamespacesTemplatesAndPointers) {
  EXPECT_EQ(base::BareTypeName(typeid(std::runtime_error)), "runtime_error");
  EXPECT_EQ(base::BareTypeName(typeid(inner::Tagged<std::vector<int>>)), "Tagged");
  EXPECT_EQ(base::BareTypeName(typeid(Plain)), "Plain");  // inside an anonymous namespace
  EXPECT_EQ(base::BareTypeName(typeid(Plain*)), "Plain");
  // std::string is only an alias, so the run-time type can report nothing but the underlying
  // template's name.
  EXPECT_EQ(base::BareTypeName(typeid(std::string)), "basic_string");
  EXPECT_EQ(base::BareTypeName(typeid(unsigned long)), "unsigned long");
  EXPECT_EQ(base::BareTypeName(typeid(int)), "int");
}

}  // namespace
}  // namespace fnrt::fault
