#pragma once
// A mutex bundled with the value it protects. When an exception unwinds through
// a held guard the value is marked poisoned: later users learn that an earlier
// holder failed half-way instead of silently reading half-updated state.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora {

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
    public:
        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }
        // The value was already poisoned when this lock was taken.
        bool poisoned() const noexcept { return was_poisoned_; }

        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_), was_poisoned_(other.was_poisoned_) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;

        ~Lock() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_.store(true, std::memory_order_relaxed);
            }
        }

    private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()),
              was_poisoned_(owner.poisoned_.load(std::memory_order_relaxed)) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool was_poisoned_;
    };

    // Always takes the lock; check `poisoned()` where it matters.
    Lock lock() { return Lock(*this); }

    // The lock, or nothing when the value is poisoned.
    std::optional<Lock> lock_sound() {
        Lock l(*this);
        if (l.poisoned()) return std::nullopt;
        return std::optional<Lock>(std::move(l));
    }

    // Runs `f` on the value under the lock; nothing when poisoned.
    template <class F>
    auto with(F&& f) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, bool,
                                                         std::invoke_result_t<F, T&>>> {
        auto l = lock_sound();
        if (!l) return std::nullopt;
        if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
            std::forward<F>(f)(**l);
            return true;
        } else {
            return std::forward<F>(f)(**l);
        }
    }

    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    T value_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace velmora
