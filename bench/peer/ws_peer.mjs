// A reference WebSocket server for bench/run.sh: Node.js with the `ws`
// package, speaking the agent's WebSocket protocol on a mock audio state
// (the greeting, setVolume / getState / getOutputs with replies, a state
// push to every session on each change), so that one load client can
// measure both side by side. Not part of the agent.
//
//   node ws_peer.mjs PORT TOKEN      prints "listening" once it accepts
import http from "node:http";
import { WebSocketServer } from "ws";

const [port, token] = process.argv.slice(2);
const outputs = [
    { uid: "BuiltInSpeakerDevice", name: "MacBook Pro Speakers", transport: "builtin", canSetVolume: true, canMute: true },
    { uid: "DisplayPort-1", name: "Monitor", transport: "displayport", canSetVolume: false, canMute: false },
];
const audio = { volume: 0.5, muted: false };

const hello = () => JSON.stringify({
    type: "hello", protocol: 1, serverId: "00000000-0000-4000-8000-000000000000", name: "Node peer",
    capabilities: ["volume", "outputs"],
});
const state = (replyTo) => JSON.stringify({
    type: "state", volume: audio.volume, muted: audio.muted, output: outputs[0],
    ...(replyTo === undefined ? {} : { replyTo }),
});
const outputsMessage = (replyTo) => JSON.stringify({
    type: "outputs", outputs, ...(replyTo === undefined ? {} : { replyTo }),
});
const error = (message, replyTo) => JSON.stringify({
    type: "error", code: "badRequest", message, ...(replyTo === undefined ? {} : { replyTo }),
});

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 1024 * 1024 });
const server = http.createServer((request, response) => {
    response.writeHead(404).end();
});
server.on("upgrade", (request, socket, head) => {
    if (request.url !== "/api/v1/ws" || request.headers.authorization !== `Bearer ${token}`) {
        socket.end("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    wss.handleUpgrade(request, socket, head, (ws) => {
        socket.setNoDelay(true);
        ws.send(hello());
        ws.send(state());
        ws.send(outputsMessage());
        ws.on("message", (data, binary) => {
            if (binary) return;
            let request;
            try {
                request = JSON.parse(data.toString());
            } catch (e) {
                ws.send(error(String(e.message)));
                return;
            }
            const id = Number.isInteger(request.id) && request.id >= 0 ? request.id : undefined;
            if (request.type === "setVolume" && typeof request.value === "number") {
                const volume = Math.min(1, Math.max(0, request.value));
                const changed = volume !== audio.volume;
                audio.volume = volume;
                // As the agent with mock audio does: the push of the change to
                // every session, then the reply.
                if (changed) {
                    const push = state();
                    for (const client of wss.clients) client.send(push);
                }
                ws.send(state(id));
            } else if (request.type === "getState") {
                ws.send(state(id));
            } else if (request.type === "getOutputs") {
                ws.send(outputsMessage(id));
            } else {
                ws.send(error("unsupported request", id));
            }
        });
    });
});
server.listen(Number(port), "127.0.0.1", () => console.log("listening"));
