// The administration commands of the embedded profile and role store, so that
// a newcomer can make someone staff without a database client:
//
//   tovane profile add --role admin|manager|user [--first F] [--last L]
//                      [--email E] [--display-id N]
//   tovane profile set-role ID ROLE      (ROLE: admin|manager|user or a role id)
//   tovane profile list
//   tovane role list
//
// They work on TQ_DATA_DIR/tovane.db. `profile add` creates the data folder
// and the database when missing; the other commands need an existing one.
// Arguments are checked completely before anything is opened, so bad
// arguments write nothing. Not for concurrent use from one process (each call
// opens and closes its own store); other processes may use the file at once.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tovane::app {

// `args` are the words after the program name, beginning with "profile" or
// "role". Results go to `out` (`profile add` prints the new profile's id
// alone); failures to `err`. Returns the exit status: 0 done, 1 the command
// failed (nothing half-written), 2 bad arguments (a usage line on `err`).
int RunAdmin(const std::vector<std::string>& args, const std::string& data_dir, std::ostream& out, std::ostream& err);

}  // namespace tovane::app
