// invoker.js: the server-function invoker page. Lists every operation of the
// generated client (serverfunctions.js) with inputs for its parameters, calls it,
// and shows the answer: status, headers, the JSON reply and, for a dataset list,
// each dataset decoded into a table (datasetimage.js).
//
// Each operation is a <details id="op-NAME">; its inputs carry data-param="PARAM",
// the null switches data-null-for="PARAM", and its output panel .output carries
// data-state: "idle", "running", then "done" (an answer arrived and was shown) or
// "failed" (no answer: the request could not be made).
(function () {
  "use strict";

  var TYPE_LABELS = { text: "text", datetime: "date-time", datasetlist: "dataset list", int32: "integer",
                      boolean: "Boolean", none: "nothing" };

  function el(tag, attributes, children) {
    var node = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (key) {
      if (key === "text") node.textContent = attributes[key];
      else if (key === "className") node.className = attributes[key];
      else node.setAttribute(key, attributes[key]);
    });
    (children || []).forEach(function (child) {
      node.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
    });
    return node;
  }

  function signature(operation) {
    return "(" + operation.parameters.map(function (p) { return p.name + ": " + TYPE_LABELS[p.type]; }).join(", ") +
      ")" + (operation.result === "none" ? "" : ": " + TYPE_LABELS[operation.result]);
  }

  // ---------------------------------------------------------------------------
  // Session indicator

  function showSession() {
    var connection = ServerFunctions.connection;
    document.getElementById("session-id").textContent = connection.session || "none";
    document.getElementById("close-session").disabled = !connection.session;
  }

  // ---------------------------------------------------------------------------
  // Parameter inputs

  function parameterRow(operation, parameter) {
    var id = "in-" + operation.name + "-" + parameter.name;
    var input;
    if (parameter.type === "datasetlist") {
      input = el("textarea", { id: id, "data-param": parameter.name, rows: "4", spellcheck: "false",
        placeholder: "dataset list node: {\"type\":\"Data.FireDACJSONReflect.TFDJSONDataSets\",...}" });
    } else if (parameter.type === "boolean") {
      input = el("select", { id: id, "data-param": parameter.name }, [el("option", { text: "false" }),
                                                                      el("option", { text: "true" })]);
    } else {
      input = el("input", { id: id, "data-param": parameter.name, type: "text", autocomplete: "off",
        spellcheck: "false" });
      if (parameter.type === "datetime") input.placeholder = "YYYY-MM-DD hh:nn:ss";
      if (parameter.type === "int32") input.inputMode = "numeric";
    }
    var nullSwitch = el("input", { type: "checkbox", "data-null-for": parameter.name });
    // A date-time has no useful empty value: it starts as null.
    nullSwitch.checked = parameter.type === "datetime" || parameter.type === "datasetlist";
    input.disabled = nullSwitch.checked;
    nullSwitch.addEventListener("change", function () {
      input.disabled = nullSwitch.checked;
      if (!input.disabled) input.focus();
    });
    return el("div", { className: "param" }, [
      el("label", { for: id }, [el("span", { className: "param-name", text: parameter.name }),
                                el("span", { className: "param-type", text: TYPE_LABELS[parameter.type] })]),
      input,
      el("label", { className: "null-switch" }, [nullSwitch, " null"])
    ]);
  }

  function readArguments(section, operation) {
    return operation.parameters.map(function (parameter) {
      var nullSwitch = section.querySelector('[data-null-for="' + parameter.name + '"]');
      if (nullSwitch.checked) return null;
      return section.querySelector('[data-param="' + parameter.name + '"]').value;
    });
  }

  // ---------------------------------------------------------------------------
  // Answer

  function statusLine(exchange) {
    var ok = exchange.status >= 200 && exchange.status < 300;
    return el("div", { className: "status " + (ok ? "ok" : "error") }, [
      el("span", { className: "status-code", text: String(exchange.status) }),
      " ",
      el("span", { className: "status-text", text: exchange.statusText }),
      el("span", { className: "elapsed", text: exchange.elapsedMs + " ms" })
    ]);
  }

  function requestBlock(exchange) {
    var children = [el("code", { className: "request-line", text: exchange.method + " " + exchange.url })];
    if (exchange.requestBody !== null) children.push(el("pre", { className: "request-body", text: exchange.requestBody }));
    return el("details", { className: "request" }, [el("summary", { text: "Request" })].concat(children));
  }

  function headersBlock(exchange) {
    var rows = exchange.headers.map(function (h) {
      return el("tr", {}, [el("th", { text: h[0] }), el("td", { text: h[1] })]);
    });
    return el("details", { className: "headers", open: "" }, [
      el("summary", { text: "Headers" }), el("table", {}, [el("tbody", {}, rows)])
    ]);
  }

  function replyBlock(exchange) {
    var text = exchange.json !== null ? JSON.stringify(exchange.json, null, 2) : exchange.text;
    return el("details", { className: "reply", open: "" }, [
      el("summary", { text: exchange.json !== null ? "JSON reply" : "Reply" }),
      el("pre", { className: "json", text: text })
    ]);
  }

  function typeLabel(column) {
    var type = column.dataType;
    if (column.dataType === "dtBCD" || column.dataType === "dtFmtBCD" || column.dataType === "dtCurrency")
      return type + "(" + column.precision + "," + column.scale + ")";
    return column.size ? type + "(" + column.size + ")" : type;
  }

  function cellNode(cell, objectUrls) {
    if (cell === null) return el("td", { className: "null", text: "null" });
    if (cell.mime) {
      var url = URL.createObjectURL(new Blob([cell.bytes], { type: cell.mime }));
      objectUrls.push(url);
      var kind = cell.mime.replace("image/", "").toUpperCase();
      return el("td", { className: "picture" }, [
        el("img", { src: url, alt: kind + " picture, " + cell.bytes.length + " bytes", loading: "lazy" }),
        el("div", { className: "picture-size", text: kind + ", " + cell.bytes.length + " bytes" })
      ]);
    }
    if (cell.bytes) return el("td", { className: "bytes", text: cell.text });
    return el("td", { className: /[\r\n]/.test(cell.text) ? "text multiline" : "text", text: cell.text });
  }

  function datasetBlock(dataset, objectUrls) {
    var section = el("section", { className: "dataset", "data-name": dataset.name || "" });
    if (dataset.error) {
      section.appendChild(el("h3", { text: dataset.name || "(no name)" }));
      section.appendChild(el("p", { className: "error decode-error", text: dataset.error }));
      return section;
    }
    dataset.image.tables.forEach(function (table) {
      var rowsText = table.rows.length + (table.rows.length === 1 ? " row" : " rows");
      section.appendChild(el("h3", {}, [dataset.name || table.name, " ",
        el("small", { text: rowsText + ", " + table.columns.length + " columns, table " + table.name +
          (table.sourceName ? " from " + table.sourceName : "") + ", image version " + dataset.image.version +
          ", " + dataset.bytes + " bytes" })]));
      var head = el("tr", {}, [el("th", { className: "rowid", title: "row id and state", text: "#" })]);
      table.columns.forEach(function (column) {
        head.appendChild(el("th", { "data-column": column.name,
          title: column.attributes.concat(column.options).join(" ") +
            (column.originTabName ? "\n" + column.originTabName + "." + column.originColName : "") }, [
          el("span", { className: "col-name", text: column.name }),
          el("span", { className: "col-type", text: typeLabel(column) })
        ]));
      });
      var body = el("tbody");
      table.rows.forEach(function (row) {
        var label = String(row.rowId) + (row.state !== "rsUnchanged" ? " " + row.state : "");
        var tr = el("tr", { "data-row-id": String(row.rowId), "data-state": row.state },
                    [el("td", { className: "rowid", text: label })]);
        var cells = DatasetImage.rowCells(row);
        table.columns.forEach(function (column, i) { tr.appendChild(cellNode(cells[i] === undefined ? null : cells[i], objectUrls)); });
        body.appendChild(tr);
      });
      section.appendChild(el("div", { className: "table-scroll" }, [
        el("table", { className: "dataset-table" }, [el("thead", {}, [head]), body])
      ]));
    });
    return section;
  }

  function isListNode(value) {
    return value !== null && typeof value === "object" && value.type === "Data.FireDACJSONReflect.TFDJSONDataSets";
  }

  // ---------------------------------------------------------------------------
  // One operation

  function operationSection(operation) {
    var section = el("details", { className: "operation", id: "op-" + operation.name,
                                  "data-operation": operation.name });
    section.appendChild(el("summary", {}, [
      el("span", { className: "op-name", text: operation.name }),
      el("span", { className: "op-signature", text: signature(operation) }),
      el("span", { className: "op-method", text: operation.method })
    ]));
    var form = el("form", { className: "op-form", autocomplete: "off" });
    operation.parameters.forEach(function (parameter) { form.appendChild(parameterRow(operation, parameter)); });
    if (!operation.parameters.length) form.appendChild(el("p", { className: "no-params", text: "No parameters." }));
    var button = el("button", { type: "submit", className: "call", text: "Call " + operation.name });
    form.appendChild(el("div", { className: "actions" }, [button]));
    section.appendChild(form);
    var output = el("div", { className: "output", "data-state": "idle" });
    section.appendChild(output);
    var objectUrls = [];

    form.addEventListener("submit", function (event) {
      event.preventDefault();
      objectUrls.splice(0).forEach(function (url) { URL.revokeObjectURL(url); });
      output.textContent = "";
      output.setAttribute("data-state", "running");
      output.appendChild(el("div", { className: "status running", text: "Calling " + operation.name + "\u2026" }));
      button.disabled = true;
      ServerFunctions.invoke(operation.name, readArguments(section, operation)).then(function (exchange) {
        output.textContent = "";
        output.appendChild(statusLine(exchange));
        output.appendChild(requestBlock(exchange));
        output.appendChild(headersBlock(exchange));
        output.appendChild(replyBlock(exchange));
        showSession();
        var result = exchange.json && Array.isArray(exchange.json.result) ? exchange.json.result[0] : undefined;
        if (!isListNode(result)) return;
        var tables = el("div", { className: "tables", "data-state": "decoding", text: "Decoding\u2026" });
        output.appendChild(tables);
        return DatasetImage.decodeList(result).then(function (datasets) {
          tables.textContent = "";
          if (!datasets.length) tables.appendChild(el("p", { text: "The list holds no dataset." }));
          datasets.forEach(function (dataset) { tables.appendChild(datasetBlock(dataset, objectUrls)); });
          tables.setAttribute("data-state", "done");
        }, function (e) {
          tables.textContent = "";
          tables.appendChild(el("p", { className: "error decode-error", text: e.message }));
          tables.setAttribute("data-state", "failed");
        });
      }).then(function () {
        output.setAttribute("data-state", "done");
      }, function (e) {
        output.textContent = "";
        output.appendChild(el("div", { className: "status error", text: "Not sent: " + (e && e.message ? e.message : e) }));
        output.setAttribute("data-state", "failed");
      }).then(function () {
        button.disabled = false;
      });
    });
    return section;
  }

  // ---------------------------------------------------------------------------
  // Page

  function start() {
    var list = document.getElementById("operations");
    if (typeof ServerFunctions === "undefined" || typeof DatasetImage === "undefined") {
      list.appendChild(el("p", { className: "error", text: "The scripts /js/serverfunctions.js and /js/datasetimage.js did not load." }));
      return;
    }
    ServerFunctions.connection.urlPath = document.body.getAttribute("data-url-path") || "";
    ServerFunctions.operations.forEach(function (operation) { list.appendChild(operationSection(operation)); });
    document.getElementById("operation-count").textContent = String(ServerFunctions.operations.length);

    var filter = document.getElementById("filter");
    filter.addEventListener("input", function () {
      var wanted = filter.value.trim().toLowerCase();
      list.querySelectorAll(".operation").forEach(function (section) {
        section.hidden = wanted !== "" && section.getAttribute("data-operation").toLowerCase().indexOf(wanted) < 0;
      });
    });
    document.getElementById("expand-all").addEventListener("click", function () {
      list.querySelectorAll(".operation:not([hidden])").forEach(function (s) { s.open = true; });
    });
    document.getElementById("collapse-all").addEventListener("click", function () {
      list.querySelectorAll(".operation").forEach(function (s) { s.open = false; });
    });
    document.getElementById("close-session").addEventListener("click", function () {
      ServerFunctions.closeSession().then(showSession, showSession);
    });
    showSession();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
