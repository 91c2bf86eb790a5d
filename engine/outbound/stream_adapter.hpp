/*
 * Bridges coroutine-style stream calls to asio's completion tokens. Each operation picks one
 * buffer, spawns the matching Stream coroutine on the stored executor and passes its outcome to
 * the handler as an error and a byte count.
 */
#pragma once

#include "outbound/outbound.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace talvexlabfw {

// Presents a Stream as an asio AsyncReadStream/AsyncWriteStream, so asio and Beast layers (e.g. TLS
// for an https health check) can run over any outbound. One read and one write at a time.
class StreamAdapter {
public:
    using executor_type = boost::asio::any_io_executor;

    StreamAdapter(Stream &stream, executor_type executor)
        : stream_(&stream), executor_(std::move(executor)) {}
    executor_type get_executor() const { return executor_; }
    // asio::ssl::stream asks for the lowest layer; the adapter is its own.
    using lowest_layer_type = StreamAdapter;
    lowest_layer_type &lowest_layer() { return *this; }
    const lowest_layer_type &lowest_layer() const { return *this; }

    // Only the first buffer of the sequence is filled. That is allowed for a "some" operation:
    // callers that need more call again.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers &buffers, Token &&token) {
        boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
        // The buffer travels as an initiation argument because a lazy token, such as
        // use_awaitable, starts the operation only later; the adapter itself must still exist
        // then, as the lambda captures this.
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer buffer) {
                boost::asio::co_spawn(
                    executor_, stream_->readSome(buffer),
                    [handler = std::move(handler)](std::exception_ptr, IoResult result) mutable {
                        auto [ec, n] = result;
                        std::move(handler)(ec, n);
                    });
            },
            token, first);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers &buffers, Token &&token) {
        boost::asio::const_buffer first = *boost::asio::buffer_sequence_begin(buffers);
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::const_buffer buffer) {
                boost::asio::co_spawn(executor_, stream_->writeAll(buffer),
                                      [handler = std::move(handler), size = buffer.size()](
                                          std::exception_ptr, boost::system::error_code ec) mutable {
                                          // writeAll reports no count, so success means the whole
                                          // first buffer: for buffers of 5 and 100 bytes the
                                          // handler gets 5, and a composed write comes back for
                                          // the 100. On an error 0 is reported, even if part went
                                          // out.
                                          std::move(handler)(ec, ec ? 0 : size);
                                      });
            },
            token, first);
    }

private:
    // Not owned: the Stream must outlive the adapter and its running operations.
    Stream *stream_;
    executor_type executor_;
};

} // namespace talvexlabfw
