#pragma once

#include <QDebug>

#include <optional>
#include <utility>

namespace talvex {

// Why a read of the preferences store failed. A key that was never written is not a
// failure: the read succeeds with no value.
enum class StoreError {
    NotLoaded,  // the store has not finished loading
    WrongType,  // the key holds a value of another type than its declaration
    Unparsable, // the stored JSON text does not describe the expected record
};

QDebug operator<<(QDebug debug, StoreError error);

// The outcome of a read: either a failure with its reason, or success with a value that
// may be absent (the key was never written and has no default).
template <typename T> class ReadResult {
public:
    ReadResult(std::nullopt_t = std::nullopt) {}
    ReadResult(T value) : m_value(std::move(value)) {}
    ReadResult(std::optional<T> value) : m_value(std::move(value)) {}

    static ReadResult failure(StoreError error) {
        ReadResult result;
        result.m_failed = true;
        result.m_error = error;
        return result;
    }

    bool failed() const { return m_failed; }
    std::optional<StoreError> error() const {
        if (!m_failed)
            return std::nullopt;
        return m_error;
    }

    // True when the read succeeded and yielded a value.
    bool hasValue() const { return m_value.has_value(); }
    // The value; none when the key is absent or the read failed.
    const std::optional<T> &value() const { return m_value; }
    // The value, or the fallback when the read failed or yielded nothing.
    T valueOr(T fallback) const { return m_value.value_or(std::move(fallback)); }

    const T &operator*() const { return *m_value; }
    const T *operator->() const { return &*m_value; }

private:
    std::optional<T> m_value;
    // A plain flag and enum rather than std::optional<StoreError>: g++ 12 reports the
    // optional enum as maybe-uninitialized after inlining.
    bool m_failed = false;
    StoreError m_error = StoreError::NotLoaded;
};

} // namespace talvex
