// The program's own wiring leaves no seam empty: every function, service
// and pointer slot of the start-up environment, its hub's and its capture's
// (after the hub's own binding) is bound to a real effect. The slots are
// found by the records' shapes, so a slot added later is checked too.
#include "server/cmd/zemblar-server/runwiring.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cxxabi.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/threadset_testing.h"

namespace kavrin {
namespace {

// Stands in for any field when counting a record's fields.
struct anyField {
  // Declared and not defined: the conversion appears solely in the unevaluated requires of
  // fieldCount, where being convertible to each field's type is enough, so no body is needed and
  // no value is ever made.
  template <typename U>
  operator U() const;
};

// Counts by trial: starting from an empty pack, it asks whether T accepts one more initializer and
// recurses until it does not. A record of three fields accepts one, two and three anyFields and
// refuses a fourth, so the answer is 3. A nested record takes a single anyField, as that converts
// to the whole record, and so counts as one field. T has to be an aggregate for the result to mean
// its fields.
template <typename T, typename... A>
constexpr size_t fieldCount() {
  // The requires turns an initializer list that is too long into false instead of a compile error,
  // which is what ends the recursion.
  if constexpr (requires { T{A{}..., anyField{}}; }) {
    return fieldCount<T, A..., anyField>();
  } else {
    // The pack holds the last list that was accepted, without the extra anyField just refused.
    return sizeof...(A);
  }
}

// Has to equal the highest branch of tieFields. Raised on its own, it would let a record of 41
// fields past the assertion and into no branch, so that tieFields returned nothing for
// forEachField to walk.
constexpr size_t maxFields = 40;

// The fields of the aggregate `t`, as a tuple of references.
template <typename T>
auto tieFields(T& t) {
  // A structured binding has to name exactly as many fields as the record has, so the count picks
  // one branch at compile time and the others are discarded. The tuple refers to the fields of `t`
  // itself: nothing is copied, and it must not outlive `t`.
  constexpr size_t n = fieldCount<T>();
  // Stops the build for a record above the limit, and also for one with no fields, whose branch
  // below is empty.
  static_assert(n >= 1 && n <= maxFields, "more fields than tieFields binds: extend it");
  // clang-format off
  if constexpr (n == 0) {
  } else if constexpr (n == 1) { auto& [f0] = t; return std::tie(f0);
  } else if constexpr (n == 2) { auto& [f0, f1] = t; return std::tie(f0, f1);
  } else if constexpr (n == 3) { auto& [f0, f1, f2] = t; return std::tie(f0, f1, f2);
  } else if constexpr (n == 4) { auto& [f0, f1, f2, f3] = t; return std::tie(f0, f1, f2, f3);
  } else if constexpr (n == 5) { auto& [f0, f1, f2, f3, f4] = t; return std::tie(f0, f1, f2, f3, f4);
  } else if constexpr (n == 6) { auto& [f0, f1, f2, f3, f4, f5] = t; return std::tie(f0, f1, f2, f3, f4, f5);
  } else if constexpr (n == 7) { auto& [f0, f1, f2, f3, f4, f5, f6] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6);
  } else if constexpr (n == 8) { auto& [f0, f1, f2, f3, f4, f5, f6, f7] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7);
  } else if constexpr (n == 9) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8);
  } else if constexpr (n == 10) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9);
  } else if constexpr (n == 11) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10);
  } else if constexpr (n == 12) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11);
  } else if constexpr (n == 13) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12);
  } else if constexpr (n == 14) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13);
  } else if constexpr (n == 15) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14);
  } else if constexpr (n == 16) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15);
  } else if constexpr (n == 17) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16);
  } else if constexpr (n == 18) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17);
  } else if constexpr (n == 19) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18);
  } else if constexpr (n == 20) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19);
  } else if constexpr (n == 21) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20);
  } else if constexpr (n == 22) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21);
  } else if constexpr (n == 23) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22);
  } else if constexpr (n == 24) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23);
  } else if constexpr (n == 25) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24);
  } else if constexpr (n == 26) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25);
  } else if constexpr (n == 27) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26);
  } else if constexpr (n == 28) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27);
  } else if constexpr (n == 29) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28);
  } else if constexpr (n == 30) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29);
  } else if constexpr (n == 31) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30);
  } else if constexpr (n == 32) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31);
  } else if constexpr (n == 33) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32);
  } else if constexpr (n == 34) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33);
  } else if constexpr (n == 35) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34);
  } else if constexpr (n == 36) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35);
  } else if constexpr (n == 37) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36);
  } else if constexpr (n == 38) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37);
  } else if constexpr (n == 39) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38);
  } else if constexpr (n == 40) { auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39] = t; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39);
  }
  // clang-format on
}

// Calls visit(index, field) for each field of the aggregate `t`.
template <typename T, typename V>
void forEachField(T& t, V&& visit) {
  // Kept in a named local because both the visits and the index sequence's length are taken from
  // it.
  auto fields = tieFields(t);
  // The comma fold runs the visits from left to right, so fields come in the order of their
  // declaration: for three fields visit(0, f0), visit(1, f1), visit(2, f2). Each index is also the
  // number shown in failure messages.
  [&]<size_t... I>(std::index_sequence<I...>) { (visit(I, std::get<I>(fields)), ...); }
  (std::make_index_sequence<std::tuple_size_v<decltype(fields)>>());
}

// Gives the readable type for failure messages, which helps as the walk knows fields by position
// and type but not by name.
template <typename T>
std::string typeName() {
  int status = 0;
  // With no buffer passed in, the demangler allocates one with malloc, and the caller has to free
  // it.
  char* name = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
  // A name that cannot be demangled is used as the compiler spells it. The text is copied into the
  // string here, before the buffer is freed.
  std::string out = status == 0 && name ? name : typeid(T).name();
  // Also right after a failed demangling, as freeing a null pointer does nothing.
  std::free(name);
  return out;
}

// Tells a std::function of whatever signature from other types. The match is on the exact type, so
// a reference or a const has to be stripped first, as expectAllBound does with remove_cvref_t.
template <typename T>
struct isFunction : std::false_type {};
template <typename R, typename... A>
struct isFunction<std::function<R(A...)>> : std::true_type {};
// The same for std::shared_ptr. A std::unique_ptr does not match and would end at the
// static_assert in expectAllBound.
template <typename T>
struct isShared : std::false_type {};
template <typename T>
struct isShared<std::shared_ptr<T>> : std::true_type {};

// Every seam of `t` (a record of seams, searched into its nested records)
// is bound; `where` names the record in failures.
template <typename T>
void expectAllBound(T& t, const std::string& where) {
  // Each field falls into one of three cases: a slot that must not be null, a nested record to
  // walk, or a plain value that is let through. The slots are compared with null and not called.
  forEachField(t, [&](size_t i, auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    // Grows with each level, so a failure gives the whole path: for index 4 of RunEnv holding the
    // hub's record and index 2 inside it, "RunEnv field #4 (...) field #2 (...)", the types
    // standing in the brackets. Indexes start at 0.
    const std::string what = where + " field #" + std::to_string(i) + " (" + typeName<F>() + ")";
    // The three kinds of slot all compare with nullptr. The check is an EXPECT, so the walk goes
    // on after an empty slot and one run lists them all.
    if constexpr (isFunction<F>::value || isShared<F>::value || std::is_pointer_v<F>) {
      EXPECT_TRUE(f != nullptr) << what << " is empty";
    } else if constexpr (std::is_same_v<F, HubEnv> || std::is_same_v<F, CaptureEnv>) {
      // Just these two record types are walked into. Another nested record would reach the
      // static_assert below until it is added to this condition.
      expectAllBound(f, what);
    } else {
      // Strings and bools pass whatever they hold, an empty string included. A field of some other
      // type, such as an int, stops the build, so it cannot go unchecked unnoticed.
      static_assert(std::is_same_v<F, std::string> || std::is_same_v<F, bool>,
                    "a field that is neither a seam nor a plain value: teach this test about it");
    }
  });
}

// What the wiring makes lives until the process exits, as in the program:
// not a leak.
void wire(RunEnv& env, Program& p) {
#if defined(__SANITIZE_ADDRESS__)
  // Has to stay in scope until wireProgram returns: the leak checker ignores what this thread
  // allocates while the object lives.
  __lsan::ScopedDisabler lives;
#endif
  wireProgram(env, p, Flags{});
}

TEST(ProgramWiringTest, EverySeamIsBound) {
  RunEnv env;
  Program p;
  // Comes before the bind, which takes the wired capture as its input and whose result replaces
  // it.
  wire(env, p);
  // The hub binds the capture's server and settings slots to itself when
  // the run makes it.
  env.capture = App::bind(nullptr, env.capture);
  // The null app given to the bind does no harm here, as the walk compares slots with null and
  // calls none of them.
  expectAllBound(env, "RunEnv");
}

// The check itself finds an empty slot, also one nested in the hub's record.
TEST(ProgramWiringTest, AnEmptySlotIsFound) {
  RunEnv env;
  Program p;
  wire(env, p);
  // Bound as in the test above, so that the slot cleared next is the one empty slot and the count
  // of one below holds.
  env.capture = App::bind(nullptr, env.capture);
  // A slot of the hub's record and not of RunEnv, so finding it also proves that the walk goes
  // into nested records.
  env.hub.showDialog = nullptr;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // Inside the reporter's scope the expected failure goes into the array instead of failing this
    // test. Intercepting the current thread is enough, since the walk runs on it.
    expectAllBound(env, "RunEnv");
  }
  // An ASSERT, as the next line reads the first entry and there must be one.
  ASSERT_EQ(failures.size(), 1);
  // Looks for the start of the path alone, so that moving or adding fields does not break the
  // test.
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("RunEnv field #"), std::string::npos);
}

// The capture's retry runs on a thread of its own, started from the clock's
// thread: when the system can make no thread, that retry is dropped and
// logged, and the clock and the next retry go on; the throw would have left
// the clock's callback and ended the program.
TEST(ProgramWiringTest, ACaptureRetryWithoutAThreadIsDropped) {
  // Declared before the environment, so it is destroyed after the wiring that keeps a pointer to
  // it.
  base::FakeClock clock;
  RunEnv env;
  Program p;
  // Must be set before the wiring: wireProgram copies this pointer into the retryAfter closure,
  // and a clock set later would not reach it.
  env.capture.clock = &clock;
  wire(env, p);
  // Atomic because the retry adds to it on its own thread while the test reads it here.
  std::atomic<int> ran{0};
  base::WaitGroup done;
  auto retry = [&] {
    // Counted before Done, so that the test sees the count once its Wait returns.
    ran++;
    done.Done();
  };
  {
    base::log::Capture logs;
    auto timer = env.capture.retryAfter(std::chrono::seconds(5), retry);
    // Turned on after the timer is set and off again right after the advance, so that it covers
    // the thread start in the clock's callback and not the later retry.
    base::testing::FailThreadStarts(1);
    clock.Advance(std::chrono::seconds(5));
    base::testing::FailThreadStarts(0);
    // Read straight after the advance, so the test relies on the clock having run its callback by
    // the time Advance returns.
    EXPECT_TRUE(logs.Has(base::log::Level::kError, "screen: capture retry not run: no thread for it"));
  }
  // The start threw before the work was handed to a thread, and the callback caught it, so the
  // work never ran.
  EXPECT_EQ(ran, 0);

  // Added before the clock moves: with a count of zero, Wait would return at once and the check of
  // `ran` would race with the retry.
  done.Add();
  auto timer = env.capture.retryAfter(std::chrono::seconds(5), retry);
  clock.Advance(std::chrono::seconds(5));
  // Needed because the callback only starts the thread; the advance returning does not mean that
  // the work has run.
  done.Wait();
  EXPECT_EQ(ran, 1);
}

// The start-up's own threads when the system can make none: without the
// wait for a stop request the start fails (nothing could stop the program);
// without the tray's there is no tray, and no icon shows. The throws ended
// the program.
TEST(ProgramWiringTest, StartUpThreadsThatCannotBeMade) {
  RunEnv env;
  Program p;
  wire(env, p);
  base::log::Capture logs;
  base::testing::FailThreadStarts(1);
  // TryStart reports the missing thread as false, which the seam turns into an error. The wait for
  // a stop request never begins, so nothing is sent to the program's signals.
  const base::Result<void> subscribed = env.subscribeSignals(p.signals);
  base::testing::FailThreadStarts(0);
  // An ASSERT, since the error read next exists only in a failed result.
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().message(), "no thread to wait for them");
  // The seam itself logs nothing and just returns its error, so this record comes from the thread
  // set it asked.
  EXPECT_TRUE(logs.Has(base::log::Level::kError, "a task could not start: no thread for it"));

  // A plain vector will do: with no thread made, startTray calls OnIcon on this thread before it
  // returns.
  std::vector<bool> icons;
  base::testing::FailThreadStarts(1);
  // The open and quit callbacks may be null, as they are used only by the tray on the thread that
  // is not made here.
  env.hub.startTray(TrayCallbacks{nullptr, nullptr, [&](bool shown) { icons.push_back(shown); }});
  base::testing::FailThreadStarts(0);
  // Exactly one call, with false: the hub is told once that no icon shows.
  EXPECT_EQ(icons, std::vector<bool>{false});
  auto rec = logs.Find("tray unavailable");
  ASSERT_TRUE(rec);
  // The same message is logged when the tray's own Run fails; the error attribute tells the
  // missing thread from that case.
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "error"), "no thread for it");
}

}  // namespace
}  // namespace kavrin
