-- wrk through a forward proxy: the request target is the absolute URL given as argument.
local url

function init(args)
  url = args[1]
end

function request()
  return wrk.format("GET", url, {["Host"] = url:match("//([^/]+)")})
end
