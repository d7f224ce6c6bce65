// A reference to something callable, for the length of one call: what the
// frame's steps hand the worker pool and one another.  A std::function
// holding a lambda of more than two captures allocates, and a frame makes
// a few dozen such calls; this never allocates.  It does not own what it
// refers to, so it is only ever a parameter, or a local beside the named
// callable it refers to.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace facescan {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                                      std::is_invocable_r_v<R, F&, Args...>>>
    FunctionRef(F&& f) noexcept
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

} // namespace facescan
