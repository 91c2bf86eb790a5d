#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace talvexlabfw::test {

// Runs one coroutine to its end on `io`, failing (by exception) if it takes longer than `cap`.
template <class T>
T runWithCap(boost::asio::io_context &io, boost::asio::awaitable<T> task,
             std::chrono::seconds cap = std::chrono::seconds(60)) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) {
            result.emplace(std::move(value));
        }
    });
    io.restart();
    io.run_for(cap);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!result) {
        throw std::runtime_error("the operation did not finish in time");
    }
    return std::move(*result);
}

} // namespace talvexlabfw::test
