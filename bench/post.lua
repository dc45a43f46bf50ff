-- wrk's request for fninvoke serve and fnbench-http-hello: POST /invoke with
-- a small JSON event.
wrk.method = "POST"
wrk.path = "/invoke"
wrk.body = '{"name":"wrk"}'
wrk.headers["Content-Type"] = "application/json"
