#pragma once

namespace enginetest {

// Job list texts that must each fail the strict read as a whole.
inline const char* const kBadLists[] = {
    "[{\"title\":null}]",
    "[{\"status\":\"Queued\"}]",
    "[{\"status\":{\"paused\":1}}]",
    "[{\"status\":{}}]",
    "[{\"status\":{\"paused\":null,\"done\":null}}]",
    "[{\"downloaded\":-1}]",
    "[{\"downloaded\":1.5}]",
    "[{\"downloaded\":18446744073709551616}]",
    "[{\"convLevel\":256}]",
    "[{\"eta\":9223372036854775808}]",
    "[{\"id\":\"a\",\"id\":\"a\"}]",
    "[{\"zz\":1,\"zz\":2}]",
    "[{\"zz\":{\"k\":1,\"k\":2}}]",
    "[{\"progress\":\"5\"}]",
    "[{\"subs\":1}]",
    "[{\"id\":\"ok\"},{\"id\":5}]",
    "[[\"i\",\"u\",\"t\",\"\",\"\",0,\"\",\"\",\"\",false,\"\",\"\",\"\",\"queued\",\"\",0,0,0,0,0,"
    "\"\",\"\",0,0,\"\",false,\"\",\"\",\"\",0,\"\",false,0,1]]",
    "[[{\"x\":1}]]",
    "[5]",
    "{}",
    "\"[]\"",
    "[] x",
    "[]]",
    "\xEF\xBB\xBF[]",
    "[{\"title\":\"\xFF\"}]",
    "[{\"speed\":1e999}]",
    "",
};

}  // namespace enginetest
