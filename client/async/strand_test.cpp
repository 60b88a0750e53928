#include "client/async/strand.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;

// Whatever it is given (the plain executor, a strand of it, either type-erased), the new strand
// is a strand of its own on the same io_context: it serialises its handlers across threads and
// is not the strand it was made from.
TEST(NewStrand, MakesAStrandOfItsOwnOnTheSameContext) {
  asio::io_context io(4);
  const Strand parent = asio::make_strand(io.get_executor());
  struct Case {
    const char* name;
    asio::any_io_executor from;
  };
  for (const Case& c : {Case{"plain executor", io.get_executor()}, Case{"a strand", parent}}) {
    SCOPED_TRACE(c.name);
    const Strand strand = new_strand(c.from);
    EXPECT_EQ(&strand.context(), &io);
    EXPECT_NE(strand, parent);

    int counter = 0;  // unguarded: only the strand touches it
    bool inside_parent = true;
    for (int i = 0; i < 2000; ++i) {
      asio::post(strand, [&] {
        ++counter;
        inside_parent = inside_parent && parent.running_in_this_thread();
      });
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&io] { io.run(); });
    }
    for (auto& t : threads) {
      t.join();
    }
    io.restart();
    EXPECT_EQ(counter, 2000);
    EXPECT_FALSE(inside_parent);
  }
}

}  // namespace
}  // namespace parlox_client::async
