/*
 * Runs a table of compiler-style signatures through QualifiedFunctionName and compares each result
 * with the expected qualified name, covering plain functions, members, operators, templates and
 * lambdas in one loop.
 */
#include "log/function_name.h"

#include <gtest/gtest.h>

namespace pelorn::log {
namespace {

TEST(FunctionNameTest, ReducesSignatures) {
  // Return type, parameters, template arguments and the trailing with-clause go, while scopes and
  // operator symbols stay: "void pelorn::x::B<T>::m(T) [with T = ...]" gives pelorn::x::B::m, yet
  // operator< and operator() keep characters that elsewhere open an argument list. An empty
  // signature gives an empty name.
  const std::pair<const char*, const char*> table[] = {
      {"int main()", "main"},
      {"void pelorn::db::LocalDB::Close() const", "pelorn::db::LocalDB::Close"},
      {"static int pelorn::x::A::g()", "pelorn::x::A::g"},
      {"pelorn::x::A::A()", "pelorn::x::A::A"},
      {"pelorn::x::A::~A()", "pelorn::x::A::~A"},
      {"std::map<int, std::vector<T> > pelorn::x::A::h(T) [with T = double]", "pelorn::x::A::h"},
      {"void pelorn::x::B<T>::m(T) [with T = std::__cxx11::basic_string<char>]",
       "pelorn::x::B::m"},
      {"const std::pair<int, int>& pelorn::f(const std::vector<std::pair<int, int> >&)",
       "pelorn::f"},
      {"bool pelorn::x::A::operator==(const pelorn::x::A&) const", "pelorn::x::A::operator=="},
      {"bool pelorn::operator<(const A&, const A&)", "pelorn::operator<"},
      {"void pelorn::x::A::operator()()", "pelorn::x::A::operator()"},
      {"pelorn::x::A::operator bool() const", "pelorn::x::A::operator bool"},
      {"pelorn::x::Foo(int)::<lambda(int)>", "pelorn::x::Foo::<lambda>"},
      {"pelorn::x::Foo(int)::<lambda(int)>::<lambda()>", "pelorn::x::Foo::<lambda>::<lambda>"},
      {"pelorn::x::Foo(int)::<lambda(auto:14)> [with auto:14 = int]", "pelorn::x::Foo::<lambda>"},
      {"void pelorn::x::{anonymous}::anon()", "pelorn::x::{anonymous}::anon"},
      {"", ""},
  };
  for (const auto& [sig, want] : table) EXPECT_EQ(QualifiedFunctionName(sig), want) << sig;
}

}  // namespace
}  // namespace pelorn::log
