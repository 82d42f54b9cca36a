# Sends whole chat answers over two keep-alive connections; fails on any answer but 200.
import http.client, sys, threading

port, count, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
body = b'{"model":"bench","messages":[{"role":"user","content":"Say something"}],"max_tokens":64}'
failed = []

def run(n):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(n):
        c.request("POST", "/v1/chat/completions", body,
                  {"Content-Type": "application/json", "Authorization": "Bearer " + key})
        r = c.getresponse()
        r.read()
        if r.status != 200:
            failed.append(r.status)

threads = [threading.Thread(target=run, args=(count // 2,)) for _ in range(2)]
for t in threads: t.start()
for t in threads: t.join()
if failed:
    sys.exit(f"answer-instructions: {len(failed)} answers failed, first {failed[0]}")
