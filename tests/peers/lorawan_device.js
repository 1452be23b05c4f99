#!/usr/bin/env node
// A LoRaWAN 1.0 end device for the network-server tests, built on the npm package lora-packet:
// every frame the device sends is made here and every frame the server sends is checked here
// (MIC, decryption, session-key derivation). One command a call, as JSON in argv[2]; one JSON
// answer on stdout. Byte fields are hex; EUIs and DevAddr most significant byte first.
//   {"cmd":"join_request","app_key","app_eui","dev_eui","dev_nonce"}        -> {phy}
//   {"cmd":"join_accept","app_key","phy","dev_nonce"}                       -> {mic_ok, dev_addr,
//        app_nonce, net_id, dl_settings, rx_delay, cflist, nwk_skey, app_skey}
//   {"cmd":"uplink","nwk_skey","app_skey","dev_addr","fcnt","fport","payload","fopts",
//        "confirmed","adrackreq"}                                          -> {phy}
//   {"cmd":"downlink","nwk_skey","app_skey","phy","fcnt_msb"}              -> {mic_ok, mtype, ack,
//        fcnt, fopts, fport, payload, dev_addr}
"use strict";

const lora = require("lora-packet");

const a = JSON.parse(process.argv[2]);
const hex = (s) => Buffer.from(s || "", "hex");
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

switch (a.cmd) {
  case "join_request": {
    const p = lora.fromFields({MType: "Join Request", AppEUI: hex(a.app_eui), DevEUI: hex(a.dev_eui),
                               DevNonce: hex(a.dev_nonce)},
                              undefined, undefined, hex(a.app_key));
    out({phy: p.getPHYPayload().toString("hex")});
    break;
  }
  case "join_accept": {
    const wire = lora.fromWire(hex(a.phy));
    const clear = lora.decryptJoinAccept(wire, hex(a.app_key));
    const p = lora.fromWire(clear);
    const keys = lora.generateSessionKeys10(hex(a.app_key), p.NetID, p.AppNonce, hex(a.dev_nonce));
    out({
      mtype: p.getMType(),
      mic_ok: lora.verifyMIC(p, undefined, hex(a.app_key)),
      dev_addr: p.DevAddr.toString("hex"),
      app_nonce: p.AppNonce.toString("hex"),
      net_id: p.NetID.toString("hex"),
      dl_settings: p.DLSettings.toString("hex"),
      rx_delay: p.RxDelay.toString("hex"),
      cflist: p.CFList ? p.CFList.toString("hex") : "",
      nwk_skey: keys.NwkSKey.toString("hex"),
      app_skey: keys.AppSKey.toString("hex"),
    });
    break;
  }
  case "uplink": {
    const msb = Buffer.alloc(2);
    msb.writeUInt16LE(a.fcnt >>> 16);
    const fields = {
      MType: a.confirmed ? "Confirmed Data Up" : "Unconfirmed Data Up",
      DevAddr: hex(a.dev_addr),
      FCnt: a.fcnt & 0xFFFF,
      FCtrl: {ADRACKReq: !!a.adrackreq},
      FOpts: hex(a.fopts),
      payload: hex(a.payload),
    };
    if (a.fport !== undefined && a.fport !== null) fields.FPort = a.fport;
    const p = lora.fromFields(fields, hex(a.app_skey), hex(a.nwk_skey), undefined, msb);
    lora.recalculateMIC(p, hex(a.nwk_skey), undefined, msb);
    out({phy: p.getPHYPayload().toString("hex")});
    break;
  }
  case "downlink": {
    const p = lora.fromWire(hex(a.phy));
    const msb = Buffer.alloc(2);
    msb.writeUInt16LE(a.fcnt_msb || 0);
    const port = p.getFPort();
    const hasPayload = p.FRMPayload && p.FRMPayload.length > 0;
    out({
      mtype: p.getMType(),
      mic_ok: lora.verifyMIC(p, hex(a.nwk_skey), undefined, msb),
      ack: p.getFCtrlACK(),
      fcnt: p.getFCnt(),
      fopts: p.FOpts.toString("hex"),
      fport: port === null ? -1 : port,
      payload: hasPayload ? lora.decrypt(p, hex(a.app_skey), hex(a.nwk_skey), msb).toString("hex") : "",
      dev_addr: p.DevAddr.toString("hex"),
    });
    break;
  }
  default:
    throw new Error("unknown command " + a.cmd);
}
