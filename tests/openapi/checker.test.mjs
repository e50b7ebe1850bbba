// The checker of api/check.mjs, which the conformance test trusts: it must refuse a document
// that is not valid, and every kind of answer or event that differs from the document (an
// undescribed status, route, member or event type, a wrong Content-Type, keys out of their
// promised order), while it accepts the answers the document describes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { checkDocument, ControlApi, parseOrdered, readDocument } from '../../api/check.mjs';

const doc = readDocument();
const api = new ControlApi(doc);
const kJson = 'application/json; charset=utf-8';

function answer(method, path, status, contentType, body) {
  const headers = contentType === undefined ? {} : { 'content-type': contentType };
  return api.checkAnswer({ method, path, status, headers, body: Buffer.from(body) });
}

test('parseOrdered keeps every object key in the order of the text, integer-like keys too', () => {
  const { value, keysOf } = parseOrdered('{"b":1,"10":{"z":true,"2":null},"a":[{"y":"\\"x"}]}');
  assert.deepEqual(keysOf.get(value), ['b', '10', 'a']);
  assert.deepEqual(keysOf.get(value['10']), ['z', '2']);
  assert.deepEqual(value.a[0], { y: '"x' });
  for (const bad of ['{"a":1,"a":2}', '{"a":1', '[1,]', '{} x', "{'a':1}"]) {
    assert.throws(() => parseOrdered(bad), SyntaxError, bad);
  }
});

test('a document that breaks OpenAPI, a schema or the conventions is refused', async () => {
  assert.equal((await checkDocument(doc)).valid, true);
  const cases = [
    ['no info', (d) => delete d.info, /required property 'info'/],
    ['a misspelt schema keyword', (d) => (d.components.schemas.Ok.additionalProperty = false), /unknown keyword: "additionalProperty"/],
    ['a broken reference', (d) => (d.paths['/ping'].get.responses['200'] = { $ref: '#/components/responses/Nothing' }), /unresolved reference/],
    ['an unknown key order', (d) => (d.components.schemas.Ok['x-key-order'] = 'random'), /x-key-order/],
    ['a route without 401', (d) => delete d.paths['/version'].get.responses['401'], /GET \/version: no 401/],
    ['a task route without 503', (d) => delete d.paths['/update'].get.responses['503'], /GET \/update: no 503/],
  ];
  for (const [name, mutate, expected] of cases) {
    const broken = structuredClone(doc);
    mutate(broken);
    const { valid, problems } = await checkDocument(broken);
    assert.equal(valid, false, name);
    assert.ok(problems.some((p) => expected.test(p)), `${name}: ${problems.join('\n')}`);
  }
});

test('answers that the document describes pass', () => {
  const good = [
    ['GET', '/ping', 200, 'text/plain; charset=utf-8', ''],
    ['GET', '/version', 200, 'text/plain', '3.3.6'],
    ['GET', '/state', 200, kJson, '""'],
    ['POST', '/stop', 200, kJson, 'null'],
    ['GET', '/killswitch/status', 200, kJson, '{"status":"ok","data":{"enabled":true}}'],
    ['GET', '/killswitch/enable', 500, kJson, '{"status":"error","error":"requests to API failed"}'],
    ['GET', '/killswitch/enable', 500, undefined, ''],
    ['GET', '/tor/start', 200, undefined, ''],
    ['GET', '/tor/page', 200, '', '<html></html>'],
    ['GET', '/events', 400, undefined, 'The WebSocket handshake Connection field is missing'],
    ['GET', '/no/route', 404, 'text/plain', '404 page not found'],
    ['GET', '/no/route', 401, kJson, '{"error":"unauthorized","status":"error"}'],
    ['GET', '/ping', 431, 'text/plain; charset=utf-8', '431 Request Header Fields Too Large'],
    ['GET', '/timezone/set', 500, kJson, '{"error":"Timezone exec error: exit status 2","output":"x","status":"error","timezone":"Europe/Berlin"}'],
    ['GET', '/vpn/status', 200, kJson, '{"a1":{"id":"a1","protocol":"udp","reconnect":false,"status":"connected","timestamp":5,"server_addr":"","client_addr":"","kill_switch":false,"dns":"","custom_dns":false,"hide_vpn_usage":false,"ip":""},"b":{"id":"b","protocol":"","reconnect":true,"status":"connecting","timestamp":0,"server_addr":"","client_addr":"","kill_switch":false,"dns":"","custom_dns":false,"hide_vpn_usage":false,"ip":""}}'],
  ];
  for (const [method, path, status, type, body] of good) {
    assert.deepEqual(answer(method, path, status, type, body).problems, [], `${method} ${path} ${status} ${body}`);
  }
});

test('answers that differ from the document are refused, each for its reason', () => {
  const bad = [
    ['an undescribed status', ['GET', '/ping', 500, kJson, '{}'], /Content-Type .* on an answer that the document describes without a body/],
    ['a status the route never answers', ['GET', '/ping', 418, undefined, ''], /describes no answer with status 418/],
    ['a route the document lacks answering 200', ['GET', '/secret', 200, kJson, '{}'], /no such route/],
    ['another Content-Type', ['GET', '/version', 200, 'text/plain; charset=utf-8', '3.3.6'], /is not one of/],
    ['a body without Content-Type', ['GET', '/ping', 200, undefined, 'x'], /without a Content-Type/],
    ['no Content-Type where a body is described', ['GET', '/net-status', 200, undefined, ''], /no Content-Type, but the document describes a body/],
    ['an undescribed member', ['GET', '/net-status', 200, kJson, '{"extra":1,"status":"online"}'], /must NOT have additional properties/],
    ['a value out of range', ['GET', '/net-status', 200, kJson, '{"status":"maybe"}'], /must be equal to one of the allowed values/],
    ['a dictionary out of ascending order', ['GET', '/timezone/get', 200, kJson, '{"status":"ok","windows_timezone":"UTC","unix_timezone":"Etc/UTC"}'], /not in ascending order/],
    ['a record out of its order', ['GET', '/killswitch/enable', 500, kJson, '{"error":"x","status":"error"}'], /not in the declared order/],
    ['a nested record out of its order', ['GET', '/ombrix/whois', 200, kJson, '{"data":{"ip":"1","green":true,"ipv6":"","iso":"","country":"","country_res":"","country_flag":""},"status":"ok"}'], /\/data: members not in the declared order/],
    ['not JSON', ['GET', '/vpn/connected', 200, kJson, '{status:true}'], /not JSON/],
    ['a 404 page with another text', ['GET', '/no/route', 404, 'text/plain', 'Not Found'], /must be equal to constant/],
    ['an empty Content-Type where none is sent', ['GET', '/events', 400, '', 'The WebSocket handshake x'], /a Content-Type header "" where the document says there is none/],
    ['a missing Content-Type where an empty one is sent', ['GET', '/tor/page', 200, undefined, 'page'], /Content-Type missing where the document says it is empty/],
  ];
  for (const [name, [method, path, status, type, body], expected] of bad) {
    const { problems } = answer(method, path, status, type, body);
    assert.ok(problems.some((p) => expected.test(p)), `${name}: ${JSON.stringify(problems)}`);
  }
});

test('event messages: described types pass, anything else is refused', () => {
  const whois = '{"green":true,"ip":"127.0.0.77","ipv6":"","iso":"DE","country":"Germany","country_res":"","country_flag":""}';
  const id = '0123456789abcdef0123456789abcdef';
  const good = [
    `{"id":"${id}","type":"state","data":"disconnected"}`,
    `{"id":"${id}","type":"state","data":"connected","location":${whois}}`,
    `{"id":"","type":"location","data":${whois}}`,
    `{"id":"${id}","type":"wakeup","data":null}`,
    `{"id":"${id}","type":"conattempt","data":2}`,
    `{"id":"${id}","type":"update","data":{"status":"connected"}}`,
    `{"id":"${id}","type":"output","data":{"id":"","output":"line"}}`,
  ];
  for (const text of good) assert.deepEqual(api.checkEvent(text).problems, [], text);
  const bad = [
    [`{"id":"${id}","type":"surprise","data":null}`, /describes no event of this type/],
    [`{"id":"${id}","data":null,"type":"wakeup"}`, /not in the declared order/],
    [`{"id":"${id}","type":"wakeup","data":null,"location":null}`, /must NOT have additional properties/],
    [`{"id":"x","type":"wakeup","data":null}`, /must match pattern/],
    [`{"id":"${id}","type":"state","data":"sleeping"}`, /allowed values/],
    ['not json', /not JSON/],
  ];
  for (const [text, expected] of bad) {
    const { problems } = api.checkEvent(text);
    assert.ok(problems.some((p) => expected.test(p)), `${text}: ${JSON.stringify(problems)}`);
  }
});
