-- wrk script for intake_bench: POSTs the body in the file named by INTAKE_BODY on every request,
-- each under a CloudEvent id of its own (as long as the original, so the body keeps its size): a
-- forwarder sends each event once, and a repeated id would be answered from the row stored the
-- first time instead of being stored. The ids start with the second wrk was started in, so
-- the runs against one database file do not repeat each other's.
local file = assert(io.open(assert(os.getenv("INTAKE_BODY"), "INTAKE_BODY not set"), "rb"))
local body = file:read("*a")
file:close()
local before, id, after = body:match('^(.-"id"%s*:%s*")([^"]*)(".*)$')
assert(before, "no \"id\" in the body")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
  thread:set("started", os.time())
end

local sent = 0
function request()
  sent = sent + 1
  local own = string.format("%d-%d-", started, thread_number)
  own = own .. string.format("%0" .. math.max(1, #id - #own) .. "d", sent)
  return wrk.format(nil, nil, nil, before .. own .. after)
end
