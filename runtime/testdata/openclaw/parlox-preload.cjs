// parloxd 生成的，被唤醒的 OpenClaw 启动时加载（协议规范附录 A.3）。
// OpenClaw reads its own start time by running "/bin/ps -o lstart= -p <pid>". Inside the
// sandbox /bin/ps, a set-user-id program, cannot run, and OpenClaw then fails. This script
// answers exactly that call from proc_pidinfo and passes every other call through unchanged.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');

const replaced = childProcess.execFileSync;
const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const INFO_SIZE = 136;
const START_OFFSET = 120;
let procPidinfo = null;

function binding() {
  if (procPidinfo === null) {
    const entry = process.argv[1];
    const real = fs.realpathSync(entry === undefined ? '.' : entry);
    const from = entry === undefined ? real : path.dirname(real);
    const koffi = require(require.resolve('koffi', { paths: [from] }));
    const lib = koffi.load('/usr/lib/libproc.dylib');
    procPidinfo = lib.func(
      'int proc_pidinfo(int pid, int flavor, uint64_t arg, _Out_ void *buffer, int buffersize)');
  }
  return procPidinfo;
}

function two(n) {
  return String(n).padStart(2, '0');
}

function startTime(pid) {
  try {
    const buffer = Buffer.alloc(INFO_SIZE);
    if (binding()(Number(pid), 3, 0, buffer, INFO_SIZE) !== INFO_SIZE) {
      return null;
    }
    const seconds = buffer.readBigUInt64LE(START_OFFSET);
    if (seconds === 0n) {
      return null;
    }
    const d = new Date(Number(seconds) * 1000);
    if (Number.isNaN(d.getTime())) {
      return null;
    }
    return DAYS[d.getUTCDay()] + ' ' + MONTHS[d.getUTCMonth()] + ' ' +
      String(d.getUTCDate()).padStart(2, ' ') + ' ' + two(d.getUTCHours()) + ':' +
      two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds()) + ' ' + d.getUTCFullYear() + '\n';
  } catch (e) {
    return null;
  }
}

function asksStartTime(file, args) {
  return file === '/bin/ps' && Array.isArray(args) && args.length === 4 &&
    args.every((a) => typeof a === 'string') && args[0] === '-o' && args[1] === 'lstart=' &&
    args[2] === '-p' && /^[0-9]+$/.test(args[3]);
}

childProcess.execFileSync = function execFileSync(file, args, options) {
  if (asksStartTime(file, args)) {
    const answer = startTime(args[3]);
    if (answer !== null) {
      const encoding = options !== null && typeof options === 'object' ? options.encoding : undefined;
      if (typeof encoding === 'string' && encoding !== 'buffer') {
        return answer;
      }
      return Buffer.from(answer);
    }
  }
  return replaced.apply(this, arguments);
};
