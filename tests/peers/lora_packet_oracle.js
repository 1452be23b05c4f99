#!/usr/bin/env node
// Oracle for the LoRaWAN 1.0 frame cryptography tests: builds data frames with the npm package
// lora-packet for random session keys, DevAddr, full 32-bit FCnt, FPort, FOpts and both
// directions, and prints one JSON object a line with the whole frame, its MIC and the enciphered
// FRMPayload. Usage: node lora_packet_oracle.js [count]
"use strict";

const crypto = require("crypto");
const lora = require("lora-packet");

const count = Number(process.argv[2] || 200);
const mtypes = ["Unconfirmed Data Up", "Confirmed Data Up", "Unconfirmed Data Down",
                "Confirmed Data Down"];
// Lengths where the block arithmetic turns, then random ones.
const edgeLengths = [0, 1, 15, 16, 17, 31, 32, 33, 51, 222, 242];

function pickFcnt(i) {
  switch (i % 4) {
    case 0: return crypto.randomInt(0, 0x10000);                // fits the 16-bit header field
    case 1: return 0x10000 + crypto.randomInt(0, 0x10000);      // first wrap of the header field
    case 2: return crypto.randomInt(0, 0x100000000);             // anywhere in 32 bits
    default: return 0xFFFFFFFF - crypto.randomInt(0, 4);         // the top of the range
  }
}

for (let i = 0; i < count; i++) {
  const up = i % 2 === 0;
  const mtype = mtypes[(up ? 0 : 2) + ((i >> 1) % 2)];
  const nwkSKey = crypto.randomBytes(16);
  const appSKey = crypto.randomBytes(16);
  const devAddr = crypto.randomBytes(4);  // as written in documents: most significant byte first
  const fcnt = pickFcnt(i);
  const fport = i % 5 === 0 ? 0 : crypto.randomInt(1, 224);
  // MAC commands travel in FOpts or in an FPort 0 payload, never both.
  const fopts = fport === 0 ? Buffer.alloc(0) : crypto.randomBytes(crypto.randomInt(0, 16));
  // The MIC covers MHDR(1) + FHDR(7 + FOpts) + FPort(1) + FRMPayload, at most 255 bytes.
  const maxLen = 255 - 9 - fopts.length;
  const len = Math.min(i < edgeLengths.length ? edgeLengths[i] : crypto.randomInt(0, maxLen + 1),
                       maxLen);
  const plain = crypto.randomBytes(len);

  const fcntMsb = Buffer.alloc(2);
  fcntMsb.writeUInt16LE(fcnt >>> 16);
  const packet = lora.fromFields(
      {
        MType: mtype,
        DevAddr: devAddr,
        FCnt: fcnt & 0xFFFF,
        FCtrl: {ADR: (i & 4) !== 0, ACK: (i & 8) !== 0},
        FOpts: fopts,
        FPort: fport,
        payload: plain,
      },
      appSKey, nwkSKey, undefined, fcntMsb);

  process.stdout.write(JSON.stringify({
    up,
    nwkskey: nwkSKey.toString("hex"),
    appskey: appSKey.toString("hex"),
    devaddr: devAddr.readUInt32BE(0),
    fcnt,
    fport,
    plain: plain.toString("hex"),
    phy: packet.getPHYPayload().toString("hex"),
    mic: packet.MIC.toString("hex"),
    frmpayload: packet.FRMPayload.toString("hex"),
  }) + "\n");
}
