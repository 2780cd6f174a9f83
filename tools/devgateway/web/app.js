// The development gateway's page: the registered hosts, and terminals on them in tabs.
// It talks to the gateway over one WebSocket; the gateway relays to the agents.
'use strict';

(() => {
  const access = new URLSearchParams(location.search).get('access') || '';
  const $ = (id) => document.getElementById(id);
  const encoder = new TextEncoder();

  let socket = null;
  let linkUp = false;
  let stale = false;  // the gateway refuses this page's access token
  let retryDelay = 500;
  let nextRef = 1;
  let nextTabNumber = 1;
  const hosts = new Map();    // host_id -> {host_id, name, online, sessions}
  const tabs = [];            // in the order of the tab bar
  const pending = new Map();  // ref -> tab waiting for "session.opened"
  let activeTab = null;

  // The tabs a reload of this page reopens: their sessions, in tab order, kept in the page's
  // session storage (this browser tab's alone, so another tab's terminals stay its own).
  // Entries wait here until the gateway lists their hosts.
  const savedTabsKey = 'devgateway.tabs';
  let toReopen = loadSavedTabs();

  // --- the gateway link ----------------------------------------------------------------

  function connect() {
    const url = `ws://${location.host}/ws/browser?access=${encodeURIComponent(access)}`;
    socket = new WebSocket(url);
    socket.onopen = () => {
      linkUp = true;
      stale = false;
      retryDelay = 500;
      setLink('up', 'connected to the gateway');
    };
    socket.onmessage = (event) => {
      let msg;
      try {
        msg = JSON.parse(event.data);
      } catch {
        return;
      }
      handle(msg.type, msg.data || {});
    };
    socket.onclose = () => {
      const wasUp = linkUp;
      linkUp = false;
      socket = null;
      if (!stale) setLink('down', 'gateway connection lost, reconnecting…');
      if (!wasUp) checkAccess();
      // Whatever the gateway knew about this page is gone: tabs re-attach once it is back.
      // A tab still waiting to attach keeps its session; one waiting for a new session fails.
      for (const tab of pending.values()) {
        if (!tab.sessionID) failTab(tab, 'the gateway connection was lost');
      }
      pending.clear();
      for (const tab of tabs) {
        tab.attached = false;
        if (tab.state !== 'ended') {
          setTabState(tab, 'disconnected', 'Connection to the gateway lost — reconnecting…');
        }
      }
      for (const host of hosts.values()) host.online = false;
      renderHosts();
      setTimeout(connect, wasUp ? 500 : retryDelay);
      retryDelay = Math.min(retryDelay * 2, 5000);
    };
  }

  // A connection refused before it opened: the gateway may be down, or up with another access
  // token than the one this page was opened with (a gateway restarted without its state makes
  // a new one), which no retry mends. The page itself answers 401 then.
  function checkAccess() {
    fetch(`/?access=${encodeURIComponent(access)}`, {method: 'HEAD', cache: 'no-store'})
        .then((reply) => {
          if (reply.status !== 401 || linkUp) return;
          stale = true;
          setLink('stale',
                  'the gateway no longer takes this page\'s address: it was restarted and ' +
                      'printed a new one; open that address');
        })
        .catch(() => {});  // the gateway is not there at all: the retries go on
  }

  function send(type, data) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return false;
    socket.send(JSON.stringify({type, data}));
    return true;
  }

  function setLink(state, text) {
    const el = $('link');
    el.dataset.state = state;
    el.textContent = text;
  }

  function handle(type, data) {
    switch (type) {
      case 'hosts':
        onHosts(data.hosts || []);
        break;
      case 'session.opened': {
        const tab = pending.get(data.ref);
        if (!tab) break;
        pending.delete(data.ref);
        tab.sessionID = data.session_id;
        tab.attached = true;
        tab.paneEl.dataset.sessionId = data.session_id;
        // The output this tab lacks, from where the gateway's stream stands for it.
        tab.gateway = data.gateway;
        tab.offset = data.offset || 0;
        write(tab, fromBase64(data.data || ''));
        if (tab.state === 'opening') {
          setTabState(tab, 'starting');
        } else if (hosts.get(tab.hostID)?.online === false) {
          setTabState(tab, 'disconnected', 'Agent disconnected — waiting for it to come back…');
        } else {
          // Re-attached after a reload, or after the agent or the gateway came back: the shell
          // still runs.
          setTabState(tab, 'running');
          sendSize(tab);
        }
        saveTabs();
        renderHosts();
        break;
      }
      case 'session.started': {
        const tab = tabBySession(data.session_id);
        if (tab && tab.state === 'starting') started(tab);
        break;
      }
      case 'session.data': {
        const tab = tabBySession(data.session_id);
        if (!tab || tab.state === 'ended') break;
        if (tab.state === 'starting') started(tab);
        write(tab, fromBase64(data.data || ''));
        break;
      }
      case 'session.closed': {
        const tab = tabBySession(data.session_id);
        if (!tab) break;
        if (data.lost) {
          endTab(tab, 'Session ended while the agent was away.');
        } else if ((data.exit_code || 0) === -1) {
          endTab(tab, 'Session ended: the shell was killed or could not start.');
        } else {
          endTab(tab, `Session ended: the shell exited with status ${data.exit_code || 0}.`);
        }
        break;
      }
      case 'error': {
        const tab = pending.get(data.ref);
        if (tab) {
          pending.delete(data.ref);
          failTab(tab, data.message);
        } else {
          console.warn('gateway:', data.message);
        }
        break;
      }
    }
  }

  function onHosts(list) {
    hosts.clear();
    for (const h of list) hosts.set(h.host_id, h);
    reopenSavedTabs();
    for (const tab of tabs) {
      if (tab.state === 'ended' || !tab.sessionID) continue;
      const host = hosts.get(tab.hostID);
      if (!host || !host.online) {
        setTabState(tab, 'disconnected', 'Agent disconnected — waiting for it to come back…');
      } else if (host.sessions.includes(tab.sessionID)) {
        if (!tab.attached && !isPending(tab)) {
          attach(tab);
        } else if (tab.state === 'disconnected') {
          setTabState(tab, 'running');
          sendSize(tab);
        }
      } else if (tab.state === 'disconnected') {
        endTab(tab, 'Session ended while the agent was away.');
      }
    }
    renderHosts();
  }

  // --- hosts -----------------------------------------------------------------------------

  function renderHosts() {
    const list = $('hosts');
    list.replaceChildren();
    $('no-hosts').hidden = hosts.size > 0;
    for (const host of hosts.values()) {
      const li = document.createElement('li');
      li.className = 'host';
      li.dataset.hostId = host.host_id;
      li.dataset.online = host.online ? 'true' : 'false';

      const head = document.createElement('div');
      head.className = 'host-head';
      const dot = document.createElement('span');
      dot.className = 'dot';
      const name = document.createElement('span');
      name.className = 'host-name';
      name.textContent = host.name;
      const state = document.createElement('span');
      state.className = 'host-state';
      state.textContent = host.online ? 'online' : 'offline';
      head.append(dot, name, state);

      const meta = document.createElement('div');
      meta.className = 'host-meta';
      const n = host.sessions.length;
      meta.textContent = `id ${host.host_id.slice(0, 8)} · ${n} session${n === 1 ? '' : 's'}`;

      const open = document.createElement('button');
      open.className = 'open';
      open.textContent = 'New terminal';
      open.disabled = !host.online || !linkUp;
      open.onclick = () => openTab(host);

      li.append(head, meta, open);

      // Sessions running on the host without a tab here, from an earlier page or gateway.
      const others = host.sessions.filter((id) => !tabBySession(id));
      if (others.length > 0) {
        const ul = document.createElement('ul');
        ul.className = 'detached';
        for (const id of others) {
          const item = document.createElement('li');
          const label = document.createElement('span');
          label.textContent = `session ${id.slice(0, 8)}`;
          const attachButton = document.createElement('button');
          attachButton.textContent = 'Attach';
          attachButton.disabled = !host.online;
          attachButton.onclick = () => openTab(host, id);
          const closeButton = document.createElement('button');
          closeButton.textContent = 'End';
          closeButton.disabled = !host.online;
          closeButton.onclick = () => send('session.close', {session_id: id});
          item.append(label, attachButton, closeButton);
          ul.append(item);
        }
        li.append(ul);
      }
      list.append(li);
    }
  }

  // --- tabs and terminals ----------------------------------------------------------------

  // Reopens, attached, the saved tabs whose sessions the gateway lists; those of hosts it does
  // not know, or whose sessions it no longer lists, are forgotten.
  function reopenSavedTabs() {
    if (toReopen.length === 0) return;
    const entries = toReopen;
    toReopen = [];
    let active = null;
    for (const entry of entries) {
      const host = hosts.get(entry.hostID);
      if (!host || !host.sessions.includes(entry.sessionID) || tabBySession(entry.sessionID)) {
        continue;
      }
      const tab = openTab(host, entry.sessionID);
      if (entry.active) active = tab;
    }
    if (active) activate(active);
    saveTabs();
  }

  function loadSavedTabs() {
    try {
      const list = JSON.parse(sessionStorage.getItem(savedTabsKey) || '[]');
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  }

  function saveTabs() {
    const list = tabs.filter((t) => t.sessionID && t.state !== 'ended')
                     .map((t) => ({hostID: t.hostID, sessionID: t.sessionID, active: t === activeTab}));
    try {
      sessionStorage.setItem(savedTabsKey, JSON.stringify(list.concat(toReopen)));
    } catch {
      // Storage is full or disabled: a reload then shows the sessions in the host list only.
    }
  }

  function openTab(host, sessionID) {
    const number = nextTabNumber++;
    const tab = {
      hostID: host.host_id,
      title: `${host.name} · ${number}`,
      sessionID: sessionID || null,
      attached: false,
      state: 'opening',
      gateway: undefined,  // where the terminal's output stands in the gateway's stream
      offset: 0,
    };

    tab.tabEl = document.createElement('div');
    tab.tabEl.className = 'tab';
    tab.tabEl.setAttribute('role', 'tab');
    const title = document.createElement('span');
    title.className = 'tab-title';
    title.textContent = tab.title;
    tab.badgeEl = document.createElement('span');
    tab.badgeEl.className = 'tab-badge';
    const close = document.createElement('button');
    close.className = 'tab-close';
    close.title = 'Close this terminal';
    close.textContent = '×';
    close.onclick = (event) => {
      event.stopPropagation();
      closeTab(tab);
    };
    tab.tabEl.append(tab.badgeEl, title, close);
    tab.tabEl.onclick = () => activate(tab);
    $('tabs').append(tab.tabEl);

    tab.paneEl = document.createElement('div');
    tab.paneEl.className = 'pane';
    const termEl = document.createElement('div');
    termEl.className = 'term';
    tab.bannerEl = document.createElement('div');
    tab.bannerEl.className = 'banner';
    tab.paneEl.append(termEl, tab.bannerEl);
    $('panes').append(tab.paneEl);

    tab.term = new Terminal({
      cursorBlink: true,
      fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
      fontSize: 14,
      // The renderer clips each row to its height. At line height 1 a row of 14 px DejaVu Sans
      // Mono is 16 px, the font's ascent and descent (13 + 3 px), while the underscore is drawn
      // 3 to 4 px below the baseline, outside the row: every underscore vanished at 1x device
      // scale. 1.2 gives rows of 19 px, with room under the descent at 1x and 2x.
      lineHeight: 1.2,
      scrollback: 5000,
      // A full-screen program that clears the screen (top, clear) pushes what was on it into
      // the scrollback instead of wiping it.
      scrollOnEraseInDisplay: true,
      theme: {background: '#101418', foreground: '#d8dee9', cursor: '#8fbcbb'},
    });
    // clear also sends "erase the saved lines" (CSI 3 J), which would throw the history away:
    // the page keeps it, and scrollback is only ever lost to its 5000-line bound.
    tab.term.parser.registerCsiHandler({final: 'J'}, (params) => params[0] === 3);
    tab.fit = new FitAddon.FitAddon();
    tab.term.loadAddon(tab.fit);
    tab.term.open(termEl);
    tab.term.onData((text) => sendInput(tab, encoder.encode(text)));
    tab.term.onBinary((text) => {
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
      sendInput(tab, bytes);
    });
    tab.term.onResize(() => sizeChanged(tab));

    tabs.push(tab);
    activate(tab);
    setTabState(tab, sessionID ? 'attaching' : 'opening');

    const ref = nextRef++;
    pending.set(ref, tab);
    if (sessionID) {
      send('session.attach', {ref, session_id: sessionID});
    } else {
      tab.createdSize = {cols: tab.term.cols, rows: tab.term.rows};
      send('session.create', {ref, host_id: host.host_id, ...tab.createdSize});
    }
    renderHosts();
    return tab;
  }

  // The agent has started the new session's shell: resizes made since the create asked for
  // its size were held back (without an identifier, or before the shell was there to take
  // them), and the last one goes out now.
  function started(tab) {
    setTabState(tab, 'running');
    const size = tab.createdSize;
    if (size && (size.cols !== tab.term.cols || size.rows !== tab.term.rows)) sendSize(tab);
  }

  // Re-attaches a tab that shows the session already: the gateway sends only what follows.
  function attach(tab) {
    const ref = nextRef++;
    pending.set(ref, tab);
    send('session.attach',
         {ref, session_id: tab.sessionID, gateway: tab.gateway, offset: tab.offset});
  }

  function write(tab, bytes) {
    tab.offset += bytes.length;
    if (bytes.length > 0) tab.term.write(bytes);
  }

  function sendInput(tab, bytes) {
    if (!tab.sessionID || !tab.attached || tab.state === 'ended') return;
    // What is typed after a resize reaches a terminal of the new size.
    if (tab.settleTimer) settled(tab);
    send('session.data', {session_id: tab.sessionID, data: toBase64(bytes)});
  }

  // While a window is being resized the fit passes through sizes the layout holds only for a
  // moment; the shell is told the size the fit settles on, once no resize has come for a
  // while, fitted once more then in case the layout moved without a resize of the pane.
  const settleDelay = 100;  // ms

  function sizeChanged(tab) {
    tab.paneEl.dataset.cols = tab.term.cols;
    tab.paneEl.dataset.rows = tab.term.rows;
    clearTimeout(tab.settleTimer);
    tab.settleTimer = setTimeout(() => settled(tab), settleDelay);
  }

  function settled(tab) {
    clearTimeout(tab.settleTimer);
    tab.settleTimer = null;
    if (tab === activeTab) {
      const {cols, rows} = tab.term;
      fitActive();
      // The refit changed the size: its own resize starts the wait again.
      if (tab.term.cols !== cols || tab.term.rows !== rows) return;
    }
    sendSize(tab);
  }

  function sendSize(tab) {
    tab.paneEl.dataset.cols = tab.term.cols;
    tab.paneEl.dataset.rows = tab.term.rows;
    if (!tab.sessionID || !tab.attached) return;
    // Until the shell has started, its session cannot take a size: started() sends it then.
    if (tab.state === 'opening' || tab.state === 'starting' || tab.state === 'ended') return;
    if (send('session.resize',
             {session_id: tab.sessionID, cols: tab.term.cols, rows: tab.term.rows})) {
      tab.paneEl.dataset.sentSize = `${tab.term.cols}x${tab.term.rows}`;
    }
  }

  function activate(tab) {
    activeTab = tab;
    for (const t of tabs) {
      t.tabEl.classList.toggle('active', t === tab);
      t.paneEl.classList.toggle('active', t === tab);
    }
    $('empty').hidden = tabs.length > 0;
    if (tab) {
      fitActive();
      tab.term.focus();
    }
    saveTabs();
  }

  function closeTab(tab) {
    if (tab.sessionID && tab.state !== 'ended') send('session.close', {session_id: tab.sessionID});
    for (const [ref, t] of pending) if (t === tab) pending.delete(ref);
    clearTimeout(tab.settleTimer);
    const i = tabs.indexOf(tab);
    tabs.splice(i, 1);
    tab.term.dispose();
    tab.tabEl.remove();
    tab.paneEl.remove();
    if (activeTab === tab) activate(tabs[Math.min(i, tabs.length - 1)] || null);
    $('empty').hidden = tabs.length > 0;
    saveTabs();
    renderHosts();
  }

  function setTabState(tab, state, message) {
    tab.state = state;
    tab.paneEl.dataset.state = state;
    tab.tabEl.dataset.state = state;
    tab.bannerEl.textContent = message || '';
    tab.bannerEl.hidden = !message;
    tab.term.options.disableStdin = state === 'ended';
  }

  function endTab(tab, message) {
    tab.attached = false;
    setTabState(tab, 'ended', message);
    saveTabs();
    renderHosts();
  }

  function failTab(tab, message) {
    endTab(tab, `Could not open the terminal: ${message}.`);
  }

  function isPending(tab) {
    for (const t of pending.values()) if (t === tab) return true;
    return false;
  }

  function tabBySession(id) {
    return tabs.find((t) => t.sessionID === id) || null;
  }

  function fitActive() {
    if (!activeTab) return;
    try {
      activeTab.fit.fit();
    } catch {
      // The pane has no size yet (hidden); the next resize fits it.
    }
    activeTab.paneEl.dataset.cols = activeTab.term.cols;
    activeTab.paneEl.dataset.rows = activeTab.term.rows;
  }

  // --- bytes -----------------------------------------------------------------------------

  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function fromBase64(text) {
    let s;
    try {
      s = atob(text);
    } catch {
      return new Uint8Array(0);
    }
    const bytes = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
    return bytes;
  }

  // --- start -----------------------------------------------------------------------------

  new ResizeObserver(() => requestAnimationFrame(fitActive)).observe($('panes'));
  renderHosts();
  connect();
})();
