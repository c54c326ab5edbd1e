/*
 * Runs one administration command per call against the embedded profile store. RunAdmin picks the
 * command from the first two words and checks the rest; a bad word ends in Usage with status 2
 * before any store is opened. The command function then opens its own store through OpenStore,
 * turns a typed role into a stored role's identifier through ResolveRole where it needs one, and
 * writes its rows or the new id to `out`. Store errors travel back as Result values and end in
 * Failed with status 1.
 */
#include "app/admin.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "embedded/database.hpp"
#include "profile/object_id.hpp"
#include "profile/sqlite/profile_store.hpp"

namespace tovane::app {

namespace {

constexpr const char* kUsageAdd =
    "usage: tovane profile add --role admin|manager|user [--first F] [--last L] [--email E] [--display-id N]";
constexpr const char* kUsageSetRole = "usage: tovane profile set-role ID admin|manager|user|ROLE_ID";
constexpr const char* kUsageList = "usage: tovane profile list";
constexpr const char* kUsageRoles = "usage: tovane role list";

// An empty `why` prints the usage lines alone, as when the program is called without a command.
int Usage(std::ostream& err, std::string_view why, std::initializer_list<const char*> lines) {
  if (!why.empty()) err << "tovane: " << why << "\n";
  for (const char* l : lines) err << l << "\n";
  return 2;
}

int Failed(std::ostream& err, std::string_view what, const Error& e) {
  err << "tovane: " << what << ": " << e.message << "\n";
  return 1;
}

// The transparent comparator std::less<> is what lets IsRoleArgument look up a string_view without
// first building a string.
const std::map<std::string, std::string_view, std::less<>>& StandardRoles() {
  static const std::map<std::string, std::string_view, std::less<>> roles = {
      {"admin", profile::kAdminRoleID}, {"manager", profile::kManagerRoleID}, {"user", profile::kUserRoleID}};
  return roles;
}

// A role as the commands accept it: a standard name or a role identifier.
bool IsRoleArgument(std::string_view role) { return StandardRoles().contains(role) || profile::IsObjectIdHex(role); }

// `role` holds the word as typed, a name or an identifier, until ResolveRole maps it. `display_id`
// is optional so that a given 0 stays distinct from no option at all.
struct AddArgs {
  std::string role;
  std::string first;
  std::string last;
  std::string email;
  std::optional<std::int64_t> display_id;
};

// Reads the options of `profile add`; an error text on a bad one.
std::optional<std::string> ParseAdd(const std::vector<std::string>& args, std::size_t from, AddArgs& out) {
  // Holds names after any "=value" is cut off, so `--role=admin --role user` counts as given
  // twice.
  std::set<std::string> seen;
  for (std::size_t i = from; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Splits at the first "=" only: `--first=a=b` gives the value "a=b". `--email=` gives an empty
    // value, which is still a value, so the next word is not taken for it.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "--role" && name != "--first" && name != "--last" && name != "--email" && name != "--display-id")
      return "unknown option " + name;
    if (!seen.insert(name).second) return "option " + name + " given twice";
    // Without "=", the next word is the value whatever it looks like: `--first --last` sets the
    // first name to "--last". The ++i keeps the loop from reading that word as an option.
    if (!value) {
      if (i + 1 >= args.size()) return "option " + name + " needs a value";
      value = args[++i];
    }
    if (name == "--role") {
      // Checks the form only. A well-formed identifier that the store lacks passes here and fails
      // later in ResolveRole.
      if (!IsRoleArgument(*value)) return "unknown role \"" + *value + "\"";
      out.role = *value;
    } else if (name == "--first") {
      out.first = *value;
    } else if (name == "--last") {
      out.last = *value;
    } else if (name == "--email") {
      if (value->find('@') == std::string::npos || value->find_first_of(" \t\r\n") != std::string::npos)
        return "--email needs an e-mail address";
      out.email = *value;
    } else {
      std::int64_t n = 0;
      const char* end = value->data() + value->size();
      auto [ptr, ec] = std::from_chars(value->data(), end, n);
      // from_chars stops at the first character it cannot use, so "12x" parses as 12 and only `ptr
      // != end` rejects it. A number beyond 64 bits sets `ec`; a leading "-" is accepted, a
      // leading "+" or space is not.
      if (value->empty() || ec != std::errc() || ptr != end) return "--display-id needs a whole number";
      out.display_id = n;
    }
  }
  if (out.role.empty()) return "--role is required";
  return std::nullopt;
}

std::string DatabasePath(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / embedded::kDatabaseFile).string();
}

// With `create` false, a missing file is an error up front, so a listing with a mistyped folder
// does not leave a new database there. The error_code overload keeps a failed file check from
// throwing; it then counts as missing.
Result<std::unique_ptr<profile::SqliteProfileStore>> OpenStore(const Context& ctx, const std::string& data_dir,
                                                               bool create) {
  std::string path = DatabasePath(data_dir);
  std::error_code ec;
  if (!create && !std::filesystem::exists(path, ec))
    return Error(ErrorKind::kNotFound, "no embedded database at " + path +
                                           " (start the server once, or add a profile with `tovane profile add`)");
  profile::MongoDbOptions opts{"SQLite", "", "profile", "profile,role"};
  auto store = profile::SqliteProfileStore::Open(ctx, eventlog::Logger(), opts, path);
  if (!store) return store.error();
  // Open can hand back a store whose connection failed, so its status is checked as well before a
  // command uses it.
  if (!(*store)->ConnectStatus()) return (*store)->ConnectStatus().error();
  return store;
}

// The identifier of a role given by name or identifier; an error when the
// store has no such role.
Result<std::string> ResolveRole(const Context& ctx, profile::SqliteProfileStore& store, const std::string& role) {
  // The store's own names win: if it holds a role named "admin", that role's ID is used, whatever
  // the standard identifier is. The outer result reports a failed lookup, the inner one whether a
  // role was found.
  auto by_name = store.FindRoleByName(ctx, role);
  if (!by_name) return by_name.error();
  if (*by_name) return (*by_name)->ID;
  std::string id = role;
  // With no role of that name, a standard name becomes its fixed identifier and other text is
  // taken as an identifier. GetRole then confirms that the role exists.
  if (auto standard = StandardRoles().find(role); standard != StandardRoles().end()) id = standard->second;
  auto by_id = store.GetRole(ctx, id);
  if (!by_id) {
    // Names the word the operator typed, not the identifier it was mapped to. Other errors pass
    // through unchanged.
    if (by_id.error().Is(ErrorKind::kNotFound)) return Error(ErrorKind::kNotFound, "unknown role \"" + role + "\"");
    return by_id.error();
  }
  return by_id->ID;
}

// Adds the space only between two non-empty parts; with both empty the result is empty.
std::string JoinName(const profile::ProfileName& n) {
  if (n.First.empty()) return n.Last;
  if (n.Last.empty()) return n.First;
  return n.First + " " + n.Last;
}

int ProfileAdd(const Context& ctx, const AddArgs& a, const std::string& data_dir, std::ostream& out,
               std::ostream& err) {
  auto store = OpenStore(ctx, data_dir, /*create=*/true);
  if (!store) return Failed(err, "cannot open the profile store", store.error());
  // Resolved before the insert, so an unknown role adds no profile, though the database may
  // already have been created by then.
  auto role_id = ResolveRole(ctx, **store, a.role);
  if (!role_id) return Failed(err, "cannot add the profile", role_id.error());
  profile::Profile p;
  p.Name.First = a.first;
  p.Name.Last = a.last;
  p.RoleId = *role_id;
  auto id = (*store)->InsertProfileWithIdentity(ctx, p, profile::ProfileIdentity{a.email, a.display_id});
  if (!id) return Failed(err, "cannot add the profile", id.error());
  out << *id << "\n";
  return 0;
}

int ProfileSetRole(const Context& ctx, const std::string& id, const std::string& role, const std::string& data_dir,
                   std::ostream& err) {
  auto store = OpenStore(ctx, data_dir, /*create=*/false);
  if (!store) return Failed(err, "cannot open the profile store", store.error());
  auto role_id = ResolveRole(ctx, **store, role);
  if (!role_id) return Failed(err, "cannot set the role", role_id.error());
  auto r = (*store)->SetProfileRole(ctx, id, *role_id);
  if (!r) return Failed(err, "cannot set the role", r.error());
  // An update that matches no profile is not an error to the store, so the count has to be checked
  // to report a wrong id.
  if (r->MatchedCount == 0) return Failed(err, "cannot set the role", Error("no profile " + id));
  return 0;
}

// Prints one line per profile with tabs between id, role name, full name and e-mail. An empty
// field keeps its tab, so the columns stay in place; an empty store prints nothing and succeeds.
int ProfileList(const Context& ctx, const std::string& data_dir, std::ostream& out, std::ostream& err) {
  auto store = OpenStore(ctx, data_dir, /*create=*/false);
  if (!store) return Failed(err, "cannot open the profile store", store.error());
  auto list = (*store)->ListProfiles(ctx);
  if (!list) return Failed(err, "cannot list the profiles", list.error());
  for (const auto& p : *list) out << p.ID << '\t' << p.RoleName << '\t' << JoinName(p.Name) << '\t' << p.Email << '\n';
  return 0;
}

int RoleList(const Context& ctx, const std::string& data_dir, std::ostream& out, std::ostream& err) {
  auto store = OpenStore(ctx, data_dir, /*create=*/false);
  if (!store) return Failed(err, "cannot open the profile store", store.error());
  auto roles = (*store)->GetRoles(ctx);
  if (!roles) return Failed(err, "cannot list the roles", roles.error());
  for (const auto& r : *roles) out << r.ID << '\t' << r.Name << '\t' << r.Description << '\n';
  return 0;
}

bool IsHelp(const std::string& word) { return word == "help" || word == "--help" || word == "-h"; }

}  // namespace

int RunAdmin(const std::vector<std::string>& args, const std::string& data_dir, std::ostream& out, std::ostream& err) {
  const auto all = {kUsageAdd, kUsageSetRole, kUsageList, kUsageRoles};
  if (args.empty()) return Usage(err, "", all);
  // One 30-second limit covers the whole command, opening the store included, rather than each
  // store call.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  const std::string& group = args[0];
  const std::string verb = args.size() > 1 ? args[1] : "";
  // Comes before the group is examined, so `profile --help` prints every usage line to `out` with
  // status 0 instead of being refused as an unknown command.
  if (args.size() > 1 && IsHelp(verb)) {
    for (const char* l : all) out << l << "\n";
    return 0;
  }
  if (group == "profile") {
    if (verb == "add") {
      AddArgs a;
      // Starts at index 2, past "profile" and "add".
      if (auto bad = ParseAdd(args, 2, a)) return Usage(err, *bad, {kUsageAdd});
      return ProfileAdd(ctx, a, data_dir, out, err);
    }
    if (verb == "set-role") {
      // Four words are the group, the verb, the profile id and the role.
      if (args.size() != 4) return Usage(err, "set-role takes a profile id and a role", {kUsageSetRole});
      if (args[2].empty()) return Usage(err, "the profile id is empty", {kUsageSetRole});
      if (!IsRoleArgument(args[3])) return Usage(err, "unknown role \"" + args[3] + "\"", {kUsageSetRole});
      return ProfileSetRole(ctx, args[2], args[3], data_dir, err);
    }
    if (verb == "list") {
      if (args.size() != 2) return Usage(err, "list takes no arguments", {kUsageList});
      return ProfileList(ctx, data_dir, out, err);
    }
    return Usage(err, verb.empty() ? "missing command" : "unknown command \"" + verb + "\"",
                 {kUsageAdd, kUsageSetRole, kUsageList});
  }
  if (group == "role") {
    if (verb == "list" && args.size() == 2) return RoleList(ctx, data_dir, out, err);
    return Usage(err, verb == "list" ? "list takes no arguments" : "unknown command \"" + verb + "\"", {kUsageRoles});
  }
  return Usage(err, "unknown command \"" + group + "\"", all);
}

}  // namespace tovane::app
