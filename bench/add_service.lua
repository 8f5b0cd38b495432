-- wrk script: POST /api/services/add, a multipart form with a 20 KB image "img" and the
-- fields "href" and "text"; every request names a distinct href and image file name.
-- Environment: BENCH_UPLOAD_IMAGE (the image file), BENCH_ADDS_PER_THREAD (each thread
-- stops after that many replies; 0 = only the -d duration bounds it).
local boundary = "----benchFormBoundary7MA4YWxkTrZu0gW"
local counter = 0
local replies = 0
local limit = 0
local image = ""
local created = 0

function setup(thread)
  thread:set("tid", created)
  created = created + 1
end

function init(args)
  local f = assert(io.open(os.getenv("BENCH_UPLOAD_IMAGE"), "rb"))
  image = f:read("*a")
  f:close()
  limit = tonumber(os.getenv("BENCH_ADDS_PER_THREAD") or "0")
end

function request()
  counter = counter + 1
  local id = string.format("%d-%d", tid, counter)
  local body = table.concat({
    "--", boundary, "\r\n",
    'Content-Disposition: form-data; name="href"\r\n\r\n',
    "https://bench-", id, ".lan/\r\n",
    "--", boundary, "\r\n",
    'Content-Disposition: form-data; name="text"\r\n\r\n',
    "Bench ", id, "\r\n",
    "--", boundary, "\r\n",
    'Content-Disposition: form-data; name="img"; filename="bench-', id, '.png"\r\n',
    "Content-Type: image/png\r\n\r\n",
    image, "\r\n",
    "--", boundary, "--\r\n"})
  return wrk.format("POST", "/api/services/add",
    { ["Content-Type"] = "multipart/form-data; boundary=" .. boundary }, body)
end

function response(status, headers, body)
  replies = replies + 1
  if limit > 0 and replies >= limit then
    wrk.thread:stop()
  end
end
