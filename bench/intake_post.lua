-- wrk script for intake_bench: POSTs the body in the file named by INTAKE_BODY on every request.
local file = assert(io.open(assert(os.getenv("INTAKE_BODY"), "INTAKE_BODY not set"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/json"
