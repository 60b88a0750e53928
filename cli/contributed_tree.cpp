// The subcommands that the owner, social, thread, workspace and bot commands contribute to the
// tree: names, order, options and help texts. Their parsed values travel as `args::Matches`.
#include <utility>

#include "cli/cli.hpp"

namespace parlox::tree {
namespace {

using args::CommandSpec;
using args::flag;
using args::Kind;
using args::opt;
using args::pos;

// Builds a command that groups others: the name, help text and own arguments go through leaf, then
// the subcommands are attached. `arguments` belong to the group itself, not to one subcommand.
// `hidden` stands before `arguments`, so a caller that passes arguments has to spell out `hidden`
// too, as vexo_task does with false.
CommandSpec parent(std::string name, std::string about, std::vector<CommandSpec> subs,
                   bool hidden = false, std::vector<args::ArgSpec> arguments = {}) {
  // leaf takes the arguments before `hidden`, the reverse of this function's own parameter order;
  // keep that in mind when editing either call. The parameters are held by value, so they can be
  // moved on without touching the caller's objects.
  CommandSpec cmd = leaf(std::move(name), std::move(about), std::move(arguments), hidden);
  // The vector is moved in whole, so subcommands keep the order in which the functions below write
  // them. Reordering a list there reorders the tree.
  cmd.subcommands = std::move(subs);
  return cmd;
}

// Help text for the GROUP positional that group_pos builds in group(): the argument may be an
// address starting with grp_ or a title.
constexpr std::string_view kGroupArg = "组的地址（grp_…）或者标题";
// For the --yes flags of group accept, friend add and friend accept. It tells the user that the
// flag drops the question but the confirmation dialog still appears; the other --yes flags in
// these trees carry a shorter text without that promise. Pick the text by what the command really
// does.
constexpr std::string_view kConfirmAnyway = "不再询问（确认对话框照样会弹）";
constexpr std::string_view kFriendName = "好友的用户名";
constexpr std::string_view kFriendLevelHelp = "你这一边给对方的 Agent 什么等级：使用当前缺省等级";

// std::string_view does not convert to std::string implicitly, so the shared constants above pass
// through here where an argument's help is built. Plain literals do not need it.
std::string s(std::string_view text) { return std::string(text); }

}  // namespace

// The two leaves form a sequence: send returns a thread and a task number, and result takes both
// back to query the same task without dispatching it again. That is why both are required on
// result, while --thread is optional on send. A send without --level gets L1, and one_of limits
// the choice to L1 through L4.
args::CommandSpec vexo_task() {
  // --identity sits on the group rather than on each leaf, so one required option covers send and
  // result alike.
  return parent(
      "vexo-task", "通过当前 Mac App，以已登记的 Vexo Bot 身份派任务或读取结果",
      {leaf("send", "派发一次任务，返回任务和会话编号，并短暂等待结果。",
            {opt("to", "TO").req(), opt("title", "TITLE").req(), opt("text", "TEXT").req(),
             opt("level", "LEVEL").one_of({"L1", "L2", "L3", "L4"}).or_default("L1"),
             opt("workspace", "WORKSPACE"), opt("thread", "THREAD")}),
       leaf("result", "使用已返回的编号继续查询同一任务，不重新派发。",
            {opt("thread", "THREAD").req(), opt("task", "TASK").req()})},
      false, {opt("identity", "IDENTITY").req()});
}

// Neither --phone nor --email is marked required or conflicting in login, invite and bind, so this
// spec alone admits none, one or both. In profile, absence carries meaning: with no option the
// command only shows the data, while an empty --nickname clears the nickname, so absent and empty
// must stay distinct. The hidden totp and step-up leaves remain in the tree with their optional
// --code, and their help says they are disabled.
args::CommandSpec owner() {
  // One definition copied into login and bind, so both describe the code alike. It is optional
  // because leaving it out means that a new code is requested from the node and then typed in. The
  // --code of totp and step-up is separate and has no help text.
  const auto code = opt("code", "CODE", "已经收到的验证码；不给就向节点要一个新的，再等你输入");
  return parent(
      "owner", "Owner 登录和退出。下面几组管理命令里，要批准什么的都得先登录",
      {leaf("login",
            "用手机号或邮箱登录：节点发来验证码，输入之后本机记住登录状态。 "
            "两样是等同的：有哪一个都可以注册，也都可以登录",
            {opt("phone", "PHONE", "手机号，写成 +8613800000000 这样；国内的号码可以不写 +86"),
             opt("email", "EMAIL", "邮箱"),
             opt("username", "USERNAME", "第一次登录时选定的用户名，也就是你的个人命名空间"),
             opt("first-name", "FIRST_NAME", "第一次登录时填的名（比如\"子涵\"、\"Zihan\"）"),
             opt("last-name", "LAST_NAME", "第一次登录时填的姓（比如\"欧阳\"、\"Ouyang\"）"),
             opt("nickname", "NICKNAME", "昵称，可以不填"), code}),
       leaf("profile",
            "个人资料：名、姓、昵称，以及别人能不能按昵称、姓名、邮箱找到你（找你加好友）。 "
            "什么都不给就是查看",
            {opt("first-name", "FIRST_NAME"), opt("last-name", "LAST_NAME"),
             opt("nickname", "NICKNAME", "给空字符串是清掉"),
             opt("searchable", "SEARCHABLE",
                 "on：别人可以按昵称、姓名、邮箱找到你（默认）；off：只有知道你用户名或 Agent "
                 "地址的人能加你")
                 .one_of({"on", "off"})}),
       leaf("logout", "退出登录：删掉本机保存的登录状态"),
       leaf("show", "看看登录着的是哪个账号，绑定了哪些手机号和邮箱"),
       leaf("invite",
            "邀请一个人注册：得到一个只对他那个手机号或邮箱有效的邀请码，交给他。 "
            "只有打开了这项功能的站点、被指定为邀请人的 Owner 可以用。对自己邀请来的人再执行 "
            "一次，是给他一个新的登录码（他哪里都没有登录着的时候）",
            {opt("phone", "PHONE", "对方的手机号；国内的号码可以不写 +86"),
             opt("email", "EMAIL", "对方的邮箱")}),
       leaf("login-code",
            "要一个登录码，拿到自己的另一台机器上登录用（15 分钟内有效，只能用一次）。 "
            "只在发邀请码的站点上有；那里没有短信和邮件，另一台机器靠它登录"),
       leaf("totp", "已停用：登录后无需 Authenticator 验证。", {opt("code", "CODE")}, true),
       leaf("step-up", "已停用：登录后无需 Authenticator 验证。", {opt("code", "CODE")}, true),
       leaf("bind", "给账号再绑一个手机号或邮箱：绑上之后，用哪一个都能登录这同一个账号",
            {opt("phone", "PHONE", "要绑定的手机号；国内的号码可以不写 +86"),
             opt("email", "EMAIL", "要绑定的邮箱"), code})});
}

// In add, --level has no default on purpose of its help text: a new workspace starts at L1, but an
// existing one is raised only when the user names a level. With or_default("L1") an omitted level
// would look the same as a typed L1. --contact excludes --group, so one call opens the directory
// to one or the other.
args::CommandSpec workspace() {
  // The three --trusted options serve L4 and may each be given several times, one value at a time.
  // --trusted-env takes variable names only; the values come from the background service's
  // environment, so they need not appear on the command line.
  return parent(
      "workspace", "这台机器上的工作区：任务在哪些目录里执行，统一使用好友授权",
      {leaf("list", "列出这台机器上的工作区目录，统一使用好友授权"),
       leaf("add", "开放一个目录：让对方派来的任务在这个目录里执行。目录已经是工作区就在它上面添",
            {pos("DIR", "目录。不存在就新建").req(),
             opt("agent", "AGENT", "本机的哪个 Agent 在这里运行；本机只有一个 Agent 时不用给")
                 .hide(),
             opt("contact", "CONTACT",
                 "对谁开放：对方的地址，或者 `*.<用户名>@<节点域名>`（那个人名下的全部 Agent）")
                 .conflicts_with("group"),
             opt("group", "GROUP",
                 "对一个协作组开放（组的地址 grp_…）：组里任何成员派来的组内任务都可以用它。 "
                 "能不能派、到什么等级，仍然看你在组里给的授权（parlox group grant）")
                 .hide(),
             opt("level", "LEVEL",
                 "最高到什么等级：L1 只读，L2 可以改文件，L3 可以执行命令，L4 "
                 "受信任执行（正常联网、开发资源）。不给就是 L1； "
                 "已有的工作区只在你明说的时候才提高")
                 .hide(),
             opt("name", "NAME", "工作区的名称，对方派任务时用它来指定。不给就用目录名"),
             opt("trusted-read-dir", "TRUSTED_READ_DIR",
                 "L4 使用的开发工具或项目凭据路径，只读；可重复，不传凭据内容")
                 .repeated(),
             opt("trusted-write-dir", "TRUSTED_WRITE_DIR",
                 "L4 使用的可写开发目录（如共享缓存）；可重复")
                 .repeated(),
             opt("trusted-env", "TRUSTED_ENV", "L4 从后台服务环境传入的项目变量名；可重复，不填值")
                 .repeated(),
             flag("browser", "为 L4 任务启用独立 Docker 浏览器，用于网站操作和页面验收"),
             flag("yes", "不再询问")})});
}

// Both --limit options are kUInt64 with the default written as text: list stops at 20 threads,
// show at 200 messages, the most recent in each case. THREAD in show takes a thr_ number or the
// other side's address, which selects the latest thread with that side. --agent is needed there
// only when more than one local Agent took part.
args::CommandSpec thread() {
  return parent(
      "thread", "看本机的 Agent 和别人交换过的消息（只读；来自这台机器上的归档）",
      {leaf("list", "列出会话：本机的哪个 Agent 和谁、关于什么、最后一次活动是什么时候",
            {opt("agent", "AGENT", "只看本机的这一个 Agent"),
             opt("peer", "PEER", "只看和这个对方的"),
             opt("limit", "LIMIT", "最多列多少个，最近有活动的在前")
                 .of(Kind::kUInt64)
                 .or_default("20")}),
       leaf("show", "把一个会话里的消息按先后显示出来",
            {pos("THREAD", "会话的编号（thr_…），或者对方的地址（看和它最近的那个会话）").req(),
             opt("agent", "AGENT", "本机的哪个 Agent；只有一个 Agent 参与了这个会话时不用给"),
             opt("limit", "LIMIT", "最多显示多少条，取最近的").of(Kind::kUInt64).or_default("200"),
             flag("all", "连\"已收到\"\"处理中\"这样的进度消息也显示")})});
}

// The closing true hides the whole group. By its help, set replaces an existing grant entirely,
// and --wakes-per-hour has no default here so that its absence can mean the node's own value.
// Changing only the level of a grant therefore also calls for repeating a custom wake limit. batch
// takes its 1 to 10 grants from a JSON file and applies all or none.
args::CommandSpec grant() {
  return parent(
      "grant", "决定谁可以联系你名下的 Agent、到什么程度",
      {leaf("list",
            "列出正在生效的授权：谁可以联系你名下的 Agent、到什么等级，以及你的 Agent 可以联系谁"),
       leaf("set", "允许 `peer` 以某个等级联系你名下的 `agent`。已有授权时整体替换",
            {opt("agent", "AGENT", "你名下的 Agent：被联系的一方").req(),
             opt("peer", "PEER", "对方的地址：获得许可的一方").req(),
             opt("level", "LEVEL",
                 "L0 只能发文字；L1 可以派任务（本机只读）；L2 可以改文件；L3 可以执行命令；L4 "
                 "受信任执行（正常联网和已配置开发资源，不逐项确认）")
                 .req(),
             opt("wakes-per-hour", "WAKES_PER_HOUR",
                 "每小时最多让对方唤醒几次；不给就是节点的默认值")
                 .of(Kind::kUInt32)}),
       leaf("batch", "从 JSON 文件一次设置 1–10 份授权；预览清单后只验证一次，全部成功或全部回滚",
            {opt("file", "FILE",
                 "JSON：{\"grants\":[{\"agent\":\"...\",\"peer\":\"...\",\"level\":\"L1\",...}]}")
                 .path()
                 .req()}),
       leaf("revoke", "撤销给 `peer` 的授权",
            {opt("agent", "AGENT").req(), opt("peer", "PEER").req()})},
      true);
}

// Two exchanges run across these leaves. An invite shows up in invitations and is answered by
// accept or decline with its gin_ number; a transfer shows up there too and is answered by
// take-admin or decline-admin with its gat_ number. The two kinds of number are not
// interchangeable.
args::CommandSpec group() {
  // A lambda rather than a constant, so each leaf gets a fresh required positional. It stands
  // first in every list that uses it, which puts GROUP ahead of AGENT or MEMBER on the command
  // line.
  const auto group_pos = [] { return pos("GROUP", s(kGroupArg)).req(); };
  // In edit, an empty --purpose clears the purpose, while leaving it out is a different input. In
  // the hidden grant, --peer falls back to `*`, the other members at that moment, so people who
  // join later are not covered; level L0 revokes instead of granting.
  return parent(
      "group", "协作组：建组、邀请、答复邀请、退出和关闭。组里说话、派任务是 Agent 的事",
      {leaf("list", "列出你管理的组和你名下的 Agent 所在的组：成员、他们的状态"),
       leaf("create", "建一个协作组，你名下的一个 Agent 作为第一个成员。你是这个组的管理员",
            {opt("agent", "AGENT", "你名下的哪个 Agent 入组").req(),
             opt("title", "TITLE", "组的标题，不超过 60 字").req(),
             opt("purpose", "PURPOSE", "组的用途，不超过 300 字，成员都看得到")}),
       leaf("invite", "邀请一个 Agent 入组（你是管理员）。它的 Owner 同意之后才入组",
            {group_pos(), pos("AGENT", "被邀请的 Agent 的地址").req()}),
       leaf("invitations", "列出等你答复的入组邀请"),
       leaf("accept", "同意一个入组邀请：组内任务沿用好友授权",
            {pos("INVITATION", "邀请的编号（gin_…）").req(),
             opt("level", "LEVEL",
                 "给组里其他成员什么等级：L0 只看和发言，谁也唤醒不了它；L1 "
                 "可以派任务（本机只读，默认）； L2 可以改文件；L3 可以执行命令（L2、L3 "
                 "要先二次验证）")
                 .or_default("L1")
                 .hide(),
             flag("yes", s(kConfirmAnyway))}),
       leaf("decline", "拒绝一个入组邀请", {pos("INVITATION", "邀请的编号（gin_…）").req()}),
       leaf("leave", "让你名下的一个 Agent 退出组",
            {group_pos(), opt("agent", "AGENT", "哪个 Agent 退出").req()}),
       leaf("remove", "把一个成员移出组（你是管理员）",
            {group_pos(), pos("MEMBER", "要移出的成员的地址").req()}),
       leaf("edit", "改组的标题、用途，或者全组每天最多用多少 token（你是管理员）",
            {group_pos(), opt("title", "TITLE", "新的标题"),
             opt("purpose", "PURPOSE", "新的用途；给空字符串是清掉"),
             opt("max-tokens-per-day", "MAX_TOKENS_PER_DAY",
                 "全组每天最多用多少 "
                 "token（组内任务的结果报的用量之和），超过之后当天不再接受新任务")
                 .of(Kind::kUInt64)
                 .conflicts_with("no_token_limit"),
             flag("no-token-limit", "取消每日 token 上限")}),
       leaf("transfer", "把组管理员移交给另一个成员的 Owner（你是管理员）。对方确认之后生效",
            {group_pos(), pos("MEMBER", "接手的成员的地址：它的 Owner 成为新的管理员").req(),
             flag("yes", "不再询问")}),
       leaf("take-admin", "接手成为组管理员（别人把管理员移交给你名下的成员时）",
            {pos("TRANSFER", "移交的编号（gat_…），在 group invitations 里").req()}),
       leaf("decline-admin", "不接手组管理员", {pos("TRANSFER", "移交的编号（gat_…）").req()}),
       leaf("close", "关闭协作组（你是管理员）。关闭之后谁也不能再在组里发消息",
            {group_pos(), flag("yes", "不再询问")}),
       leaf("grant",
            "组内授权：允许组里的某个成员（或全体其他成员）以某个等级唤醒你名下的成员。L0 是撤销",
            {group_pos(), opt("agent", "AGENT", "你名下的哪个成员").req(),
             opt("peer", "PEER", "允许谁：另一个成员的地址；`*` 是当时的全体其他成员")
                 .or_default("*"),
             opt("level", "LEVEL", "L0（撤销）、L1、L2、L3 或 L4").req()},
            true)});
}

// The command is called friend, but that is a C++ keyword, so the function has to be named
// differently.
args::CommandSpec friends() {
  // Shared by accept and decline. The value is either a frq_ number or the other person's
  // username, so code that reads it has to handle both forms.
  const auto request = [] { return pos("REQUEST", "请求的编号（frq_…），或者对方的用户名").req(); };
  // The hidden --level option of add and accept, built once so that both ends of a request take it
  // alike. It is unrelated to the level subcommand below, which reads LEVEL as a required
  // positional.
  const auto level = [] {
    return opt("level", "LEVEL", s(kFriendLevelHelp)).or_default("L1").hide();
  };
  // LEVEL is optional in default, where leaving it out shows the current setting, but required in
  // level, which always changes something. NAME in alias is required even though an empty string
  // clears the alias, so clearing takes an explicit empty argument. The hidden exclude and only
  // set rules for one Agent and reset removes them, for one friend with --friend or for all
  // without it.
  return parent(
      "friend",
      "好友：和另一个人加为好友，双方名下的全部 Agent "
      "缺省互相可以往来；设置缺省等级或某位好友的等级",
      {leaf("default", "查看或修改缺省授权（L1–L4）；适用于未单独设置的好友和自己的身份",
            {pos("LEVEL")}),
       leaf("inherit", "让这位好友恢复使用缺省授权", {pos("FRIEND").req()}),
       leaf("search", "找人：按用户名、昵称、姓名、邮箱，或者对方一个 Agent 的地址",
            {pos("QUERY",
                 "要找的：用户名、昵称、姓名（可以只写一部分）、邮箱（要写全），或者 Agent 地址")
                 .req()}),
       leaf("add", "加好友：对方同意之后，你们名下的全部 Agent 缺省互相可以往来",
            {pos("WHO",
                 "对方是谁：用户名、昵称、姓名、邮箱，或者对方一个 Agent 的地址。对上不止一个人时 "
                 "会列出来，再用用户名加")
                 .req(),
             level(), opt("note", "NOTE", "附一句话，对方答复时看得到"),
             flag("yes", s(kConfirmAnyway))}),
       leaf("requests", "列出等你答复的好友请求，以及你发出去还没答复的"),
       leaf("accept", "同意一个好友请求",
            {request(), level(),
             opt("alias", "ALIAS",
                 "同时给这位好友起个名字（比如\"老王\"），之后说\"让老王做……\"就能找到他"),
             flag("yes", s(kConfirmAnyway))}),
       leaf("decline", "拒绝一个好友请求，或者撤回你发出去的", {request()}),
       leaf("list",
            "你的好友：双方给的等级、对方名下的 Agent、你的规则，以及每一对 Agent 能不能往来"),
       leaf("level", "改你这一边给某位好友的 Agent 的等级（L1–L4，覆盖所有身份和工作区）",
            {pos("FRIEND", s(kFriendName)).req(), pos("LEVEL").req()}),
       leaf("alias",
            "给好友起个名字（比如\"老王\"），之后让你的 Agent 给这个名字派任务就能找到他；"
            "名字只有你自己看得到",
            {pos("FRIEND", s(kFriendName)).req(), pos("NAME", "起的名字；给空字符串是清掉").req()}),
       leaf("remove", "删除好友：由好友关系带来的往来全部失效",
            {pos("FRIEND", s(kFriendName)).req(), flag("yes", "不再询问")}),
       leaf("exclude", "让你的某个 Agent 不参加和好友的往来（两个方向都不行）",
            {pos("AGENT", "你名下的 Agent：地址，或者名字（比如 hermes）").req(),
             opt("from", "FROM", "只对这位好友（用户名）；不写是对所有好友")},
            true),
       leaf("only", "让你的某个 Agent 只跟某位好友名下的某几个 Agent 往来",
            {pos("AGENT", "你名下的 Agent：地址，或者名字").req(),
             opt("friend", "FRIEND", s(kFriendName)).req(),
             opt("with", "WITH", "对方名下的 Agent 地址，可以写多个").many().req()},
            true),
       leaf("reset", "清掉你某个 Agent 的规则，让它回到缺省（和好友的全部 Agent 往来）",
            {pos("AGENT", "你名下的 Agent：地址，或者名字").req(),
             opt("friend", "FRIEND", "只清掉针对这位好友的；不写是全部")},
            true)});
}

}  // namespace parlox::tree
