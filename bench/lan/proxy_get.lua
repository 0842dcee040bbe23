-- wrk through a forward proxy: the request target is the absolute URL given as first argument.
-- Second argument "close": every request says "Connection: close" (the origin honours it, so
-- each request costs a new client and origin connection); "keep": requests are kept alive.
-- Third argument: the body size every reply must carry.
--
-- Every reply must be status 200 with exactly that many body bytes; done() prints the counts
-- (and how many replies announced "Connection: close") and ends wrk with status 1 otherwise.
local url, headers, size
local threads = {}
bad_status, bad_size, closed, checked = 0, 0, 0, 0

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  url = args[1]
  size = tonumber(args[3])
  headers = {["Host"] = url:match("//([^/]+)")}
  if args[2] == "close" then headers["Connection"] = "close" end
end

function request()
  return wrk.format("GET", url, headers)
end

function response(status, hdrs, body)
  checked = checked + 1
  if status ~= 200 then
    bad_status = bad_status + 1
  elseif #body ~= size then
    bad_size = bad_size + 1
  end
  for name, value in pairs(hdrs) do
    if name:lower() == "connection" and value:lower() == "close" then closed = closed + 1 end
  end
end

function done(summary, latency, requests)
  local bad, short, close, total = 0, 0, 0, 0
  for _, t in ipairs(threads) do
    bad = bad + t:get("bad_status")
    short = short + t:get("bad_size")
    close = close + t:get("closed")
    total = total + t:get("checked")
  end
  io.write(string.format("checked %d replies: %d not 200, %d with a wrong body size, %d closing\n",
                         total, bad, short, close))
  if bad > 0 or short > 0 or total == 0 then os.exit(1) end
end
