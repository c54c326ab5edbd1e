-- wrk script: POST /support/send, cycling over the tickets of a data file of
-- "ticket token" lines (one ticket, or many, each with the token that may
-- write to it). Usage: wrk ... -s send.lua <url> -- <data file>
-- Each wrk thread starts at a different line so that the threads spread over
-- the tickets from the first request on.

local threads = {}
local next_thread = 0

function setup(thread)
  thread:set("thread_index", next_thread)
  next_thread = next_thread + 1
  table.insert(threads, thread)
end

function init(args)
  local path = args[1]
  if not path then
    error("send.lua needs the data file: wrk ... -s send.lua <url> -- <file>")
  end
  requests = {}
  for line in io.lines(path) do
    local ticket, token = line:match("^(%S+)%s+(%S+)$")
    if ticket then
      local body = '{"message":"bench message","ticket":"' .. ticket .. '"}'
      local headers = { ["Authorization"] = "Bearer " .. token, ["Content-Type"] = "application/json" }
      table.insert(requests, wrk.format("POST", "/support/send", headers, body))
    end
  end
  if #requests == 0 then
    error("send.lua: no tickets in " .. path)
  end
  position = (thread_index * 7919) % #requests
end

function request()
  position = position % #requests + 1
  return requests[position]
end
