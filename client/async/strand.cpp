#include "client/async/strand.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace parlox_client::async {

namespace asio = boost::asio;

Strand new_strand(const asio::any_io_executor& executor) {
  // The runtime is an io_context, which is all an execution context here can be.
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  return asio::make_strand(io.get_executor());
}

}  // namespace parlox_client::async
