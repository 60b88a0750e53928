// The engine's description of a run reaches the sandboxed launcher field by field.
#include "client/daemon/sandboxed_launcher.hpp"

#include <gtest/gtest.h>

namespace parlox_client::daemon {
namespace {

// No two fields of the same type share a value, so a description that mixed up two of them would
// fail on a line that names the field.
TEST(SandboxedLauncher, DescribesEveryFieldOfTheRun) {
  tasks::Launch launch;
  launch.invocation.program = "codex";
  launch.invocation.args = {"exec", "-"};
  launch.invocation.env = {{"A", "1"}};
  launch.dir = "/w";
  launch.scratch = "/h/scratch/t";
  launch.tmp = "/h/scratch/t/tmp";
  launch.home_writable = {"~/.codex"};
  launch.deny_write_paths = {"~/.ssh"};
  launch.read_dirs = {"/opt/extra"};
  launch.read_paths = {"~/lib"};
  launch.lock_paths = {"~/*/lock"};
  launch.net_allow = {"api.example.com"};
  launch.env_pass = {"TERM"};
  launch.sockets = {"/h/run/s.sock"};
  launch.ports = {4242};
  launch.socket_prefixes = {"/h/run"};
  launch.executables = {"/usr/bin/git"};
  // The run directory stands here as well as in `dir`: the list has to arrive whole, not with the
  // workspace taken out as a duplicate.
  launch.run_writable = {"/w", "/v"};
  launch.level = 3;
  launch.shared_ports = tasks::SharedPorts{"/h/run/p-1", true};

  const sandboxed::Launch d = describe(launch);
  EXPECT_EQ(d.program, "codex");
  EXPECT_EQ(d.args, launch.invocation.args);
  EXPECT_EQ(d.env, launch.invocation.env);
  EXPECT_EQ(d.workspace, "/w");
  EXPECT_EQ(d.run_dir, "/h/scratch/t");
  EXPECT_EQ(d.tmp_dir, "/h/scratch/t/tmp");
  EXPECT_EQ(d.write_dirs, launch.home_writable);
  EXPECT_EQ(d.deny_write, launch.deny_write_paths);
  // The names cross in these two lines: the run's `read_dirs` arrives as `read_paths` and its
  // `read_paths` as `read_dirs`. Pairing the fields by name would fail both.
  EXPECT_EQ(d.read_paths, launch.read_dirs);
  EXPECT_EQ(d.read_dirs, launch.read_paths);
  EXPECT_EQ(d.lock_files, launch.lock_paths);
  EXPECT_EQ(d.net_allow, launch.net_allow);
  EXPECT_EQ(d.trusted_env, launch.env_pass);
  EXPECT_EQ(d.sockets, launch.sockets);
  EXPECT_EQ(d.ports, launch.ports);
  EXPECT_EQ(d.socket_dirs, launch.socket_prefixes);
  EXPECT_EQ(d.extra_read, launch.executables);
  EXPECT_EQ(d.run_writable, launch.run_writable);
  EXPECT_EQ(d.level, 3);
  // Ends the test here if the value is absent, since the next two lines dereference the optional.
  ASSERT_TRUE(d.shared_ports.has_value());
  EXPECT_EQ(d.shared_ports->dir, "/h/run/p-1");
  EXPECT_TRUE(d.shared_ports->serves);
  // A run without shared ports has to stay without them, not gain a default-made value.
  EXPECT_FALSE(describe(tasks::Launch{}).shared_ports.has_value());
}

}  // namespace
}  // namespace parlox_client::daemon
