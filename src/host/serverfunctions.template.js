// serverfunctions.js: the browser's client of the remote operations of TServerMethods1.
// The server writes this file from its own operation table whenever the program is
// newer than the file; edits here are lost.
//
//   new TServerMethods1().EchoString("abc").then(function (result) { ... });
//   ServerFunctions.invoke("GetProdutos", ["x", null]).then(function (exchange) { ... });
//
// A call goes to <urlPath>/datasnap/rest/TServerMethods1/<operation>: a GET with one
// percent-encoded URL segment per argument ("null" for a null one), or, for an
// operation that takes a dataset list, a POST to the operation's name between
// double quotes whose body carries every argument as {"_parameters": [...]}. The
// session that the "Pragma" header of an answer names is sent back with the next call.
(function (global) {
  "use strict";

  var className = "TServerMethods1";

  // urlPath: what stands in front of "/datasnap" (empty when the page comes from this server).
  // session: the session identifier of the last answer; null before the first call.
  var connection = { urlPath: "", session: null, sessionExpiresMs: null };

  /*@operations@*/

  function findOperation(name) {
    var wanted = String(name).toLowerCase();
    for (var i = 0; i < operations.length; i++)
      if (operations[i].name.toLowerCase() === wanted) return operations[i];
    return null;
  }

  function hex4(n) {
    var s = n.toString(16).toUpperCase();
    while (s.length < 4) s = "0" + s;
    return s;
  }

  // One URL segment. Characters are percent-encoded as UTF-8; an unpaired half of a
  // UTF-16 pair goes as %uXXXX, and a segment made only of dots has them written as
  // %u002E, because the browser would take "." or ".." (even as %2E) as path steps.
  function encodeSegment(value) {
    var text = String(value);
    if (/^\.+$/.test(text)) return text.replace(/\./g, "%u002E");
    var out = "";
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.length) {
        var d = text.charCodeAt(i + 1);
        if (d >= 0xDC00 && d <= 0xDFFF) {
          out += encodeURIComponent(text.substr(i, 2));
          i++;
          continue;
        }
      }
      out += (c >= 0xD800 && c <= 0xDFFF) ? "%u" + hex4(c) : encodeURIComponent(text.charAt(i));
    }
    return out;
  }

  function pad(n, width) {
    var s = String(n);
    while (s.length < width) s = "0" + s;
    return s;
  }

  // A date-time argument as the server reads it: "YYYY-MM-DD hh:nn:ss.zzz" (local time).
  // Text is sent as written.
  function formatDateTime(value) {
    if (!(value instanceof Date)) return String(value);
    return pad(value.getFullYear(), 4) + "-" + pad(value.getMonth() + 1, 2) + "-" + pad(value.getDate(), 2) + " " +
      pad(value.getHours(), 2) + ":" + pad(value.getMinutes(), 2) + ":" + pad(value.getSeconds(), 2) + "." +
      pad(value.getMilliseconds(), 3);
  }

  function urlArgument(type, value) {
    if (value === null || value === undefined) return "null";
    if (type === "datetime") return encodeSegment(formatDateTime(value));
    if (type === "datasetlist") throw new Error("A dataset list cannot travel in the URL");
    return encodeSegment(value);
  }

  function bodyArgument(type, value) {
    if (value === null || value === undefined) return null;
    switch (type) {
      case "datasetlist": return typeof value === "string" ? JSON.parse(value) : value;
      case "datetime": return formatDateTime(value);
      case "int32": return Number(value);
      case "boolean": return value === true || value === "true";
      default: return String(value);
    }
  }

  function keepSession(exchange) {
    var pragma = exchange.header("Pragma");
    pragma.split(",").forEach(function (item) {
      var eq = item.indexOf("=");
      if (eq < 0) return;
      var name = item.slice(0, eq).trim().toLowerCase(), value = item.slice(eq + 1).trim();
      if (name === "dssession" && value) connection.session = value;
      if (name === "dssessionexpires") connection.sessionExpiresMs = Number(value);
    });
    // A session that has ended is forgotten: the next call starts a new one.
    if (exchange.status === 403 && exchange.json && exchange.json.SessionExpired !== undefined) {
      connection.session = null;
      connection.sessionExpiresMs = null;
    }
  }

  // Calls an operation and resolves to the whole exchange, whatever its status:
  // { method, url, requestBody, status, statusText, headers: [[name, value]...], header(name),
  //   text, json (null when the body is not JSON), elapsedMs }.
  // Rejects only when the request cannot be made (unknown operation, bad argument, network).
  function invoke(name, args) {
    var operation = findOperation(name);
    if (!operation) return Promise.reject(new Error(name + " is not an operation of " + className));
    args = args || [];
    var url = connection.urlPath + "/datasnap/rest/" + className + "/";
    var init = { method: operation.method, headers: { "Accept": "application/json" }, cache: "no-store" };
    try {
      if (operation.method === "GET") {
        url += encodeSegment(operation.name);
        operation.parameters.forEach(function (p, i) { url += "/" + urlArgument(p.type, args[i]); });
      } else {
        url += "%22" + encodeSegment(operation.name) + "%22";
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify({ _parameters: operation.parameters.map(function (p, i) {
          return bodyArgument(p.type, args[i]);
        }) });
      }
    } catch (e) {
      return Promise.reject(e);
    }
    if (connection.session) init.headers["Pragma"] = "dssession=" + connection.session;
    var started = Date.now();
    return fetch(url, init).then(function (response) {
      return response.text().then(function (text) {
        var exchange = {
          method: init.method, url: url, requestBody: init.body === undefined ? null : init.body,
          status: response.status, statusText: response.statusText, headers: [], text: text, json: null,
          elapsedMs: Date.now() - started,
          header: function (headerName) {
            var wanted = headerName.toLowerCase();
            for (var i = 0; i < this.headers.length; i++)
              if (this.headers[i][0].toLowerCase() === wanted) return this.headers[i][1];
            return "";
          }
        };
        response.headers.forEach(function (value, key) { exchange.headers.push([key, value]); });
        try { exchange.json = JSON.parse(text); } catch (e) { exchange.json = null; }
        keepSession(exchange);
        return exchange;
      });
    });
  }

  // Calls an operation and resolves to its result (undefined for an operation without
  // one; a dataset list as its JSON node). Rejects with an Error holding the server's
  // message, with the exchange in its "exchange" member.
  function call(name, args) {
    return invoke(name, args).then(function (exchange) {
      var json = exchange.json;
      if (exchange.status >= 200 && exchange.status < 300 && json && Array.isArray(json.result))
        return json.result[0];
      var message = json && typeof json.error === "string" ? json.error
        : json && typeof json.SessionExpired === "string" ? json.SessionExpired
        : exchange.status + " " + exchange.statusText;
      var error = new Error(message);
      error.exchange = exchange;
      throw error;
    });
  }

  // Ends the current session on the server; resolves to true when there was one.
  function closeSession() {
    var id = connection.session;
    if (!id) return Promise.resolve(false);
    return fetch(connection.urlPath + "/datasnap/rest/CloseSession/",
                 { headers: { "Pragma": "dssession=" + id }, cache: "no-store" }).then(function (response) {
      if (connection.session === id) {
        connection.session = null;
        connection.sessionExpiresMs = null;
      }
      return response.ok;
    });
  }

  function TServerMethods1() {}
  /*@methods@*/

  global.ServerFunctions = {
    className: className,
    connection: connection,
    operations: operations,
    findOperation: findOperation,
    invoke: invoke,
    call: call,
    closeSession: closeSession,
    encodeSegment: encodeSegment,
    formatDateTime: formatDateTime,
    TServerMethods1: TServerMethods1
  };
  global.TServerMethods1 = TServerMethods1;
})(typeof globalThis !== "undefined" ? globalThis : this);
