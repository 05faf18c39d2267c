-- wrk script of the chat benchmark: POSTs one chat request and checks each reply.
-- usage: wrk ... -s chat-wrk.lua URL -- MESSAGE EXPECTED_BYTES
-- MESSAGE "flusso" asks for a stream. A reply counts as whole when its status is 200,
-- it ends as it should ("[DONE]" and a blank line for a stream, "}" otherwise) and
-- its length is within 10% of EXPECTED_BYTES (ids and times differ in digits).
-- Prints "RESULT good=N bad=N seconds=S errors=N".
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local message = args[1]
  expected = tonumber(args[2])
  stream = message == "flusso"
  good, bad = 0, 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Authorization"] = "Bearer bench"
  wrk.body = '{"model":"tessary-silvant-vl7","messages":[{"role":"user","content":"' .. message ..
             '"}],"stream":' .. (stream and "true" or "false") .. '}'
  req = wrk.format()
end

function request()
  return req
end

function response(status, headers, body)
  local ending = stream and "data: [DONE]\n\n" or "}"
  local whole = status == 200 and body:sub(-#ending) == ending and math.abs(#body - expected) <= expected / 10
  if whole then good = good + 1 else bad = bad + 1 end
end

function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do
    g = g + t:get("good")
    b = b + t:get("bad")
  end
  local e = summary.errors
  io.write(string.format("RESULT good=%d bad=%d seconds=%.3f errors=%d\n", g, b, summary.duration / 1e6,
    e.connect + e.read + e.write + e.timeout))
end
