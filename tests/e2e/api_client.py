"""A front end for tests: speaks to a running program over its local WebSocket API
with Debian's python3-websockets.

Usage: api_client.py <port> json <text>      prints the first reply
       api_client.py <port> update <file>    sends the file's bytes as one binary
                                             message on the censoring-module route
"""
import asyncio
import sys

import websockets


async def request(port, text):
    async with websockets.connect(f"ws://127.0.0.1:{port}/?api_version=1", max_size=None) as ws:
        await ws.send(text)
        print(await ws.recv())


async def update(port, path):
    with open(path, "rb") as f:
        data = f.read()
    async with websockets.connect(f"ws://127.0.0.1:{port}/censoring_module", max_size=None) as ws:
        await ws.send(data)


if __name__ == "__main__":
    port, action, argument = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    job = request(port, argument) if action == "json" else update(port, argument)
    asyncio.run(asyncio.wait_for(job, 60))
