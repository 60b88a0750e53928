// `Strand` and `new_strand`: every strand of the runtime is made here, on the io_context's own
// executor. A strand over a type-erased executor keeps a type-erased copy inside its shared
// state, and copies of that handed between threads race on their reference count; a strand of
// the concrete executor shares nothing but the strand state itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace parlox_client::async {

// A strand of the runtime's io_context. It fits inside an any_io_executor, so it can be handed
// to anything taking one.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A new strand of the io_context that `executor` (an io_context's executor or a strand of one)
// belongs to. The runtime is an io_context; an executor of anything else is a programming error.
Strand new_strand(const boost::asio::any_io_executor& executor);

}  // namespace parlox_client::async
