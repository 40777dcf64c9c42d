<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>MailService</name>
    <message>
        <source>no connection to the session bus</source>
        <translation>keine Verbindung zum Sitzungsbus</translation>
    </message>
    <message>
        <source>refused, without a reason given</source>
        <translation>abgelehnt, ohne Angabe von Gründen</translation>
    </message>
</context>
<context>
    <name>harbour-dovrik</name>
    <message>
        <source>Subject</source>
        <translation>Betreff</translation>
    </message>
    <message>
        <source>Body</source>
        <translation>Text</translation>
    </message>
    <message>
        <source>File %1</source>
        <translation>Datei %1</translation>
    </message>
    <message>
        <source>Path</source>
        <translation>Pfad</translation>
    </message>
    <message>
        <source>MIME type</source>
        <translation>MIME-Typ</translation>
    </message>
    <message>
        <source>Asking the service manager…</source>
        <translation>Anfrage an die Dienstverwaltung läuft …</translation>
    </message>
    <message>
        <source>Open message</source>
        <translation>Nachricht öffnen</translation>
    </message>
    <message>
        <source>Message id</source>
        <translation>Nachrichten-ID</translation>
    </message>
    <message>
        <source>Open inbox</source>
        <translation>Posteingang öffnen</translation>
    </message>
    <message>
        <source>Account id</source>
        <translation>Konto-ID</translation>
    </message>
    <message>
        <source>Open combined inbox</source>
        <translation>Gemeinsamen Posteingang öffnen</translation>
    </message>
    <message>
        <source>Compose</source>
        <translation>Verfassen</translation>
    </message>
    <message>
        <source>To</source>
        <translation>An</translation>
    </message>
    <message>
        <source>Cc</source>
        <translation>Cc</translation>
    </message>
    <message>
        <source>Bcc</source>
        <translation>Bcc</translation>
    </message>
    <message>
        <source>Share</source>
        <translation>Teilen</translation>
    </message>
    <message>
        <source>The service manager accepted the restart.</source>
        <translation>Die Dienstverwaltung hat den Neustart angenommen.</translation>
    </message>
    <message>
        <source>Restart failed: %1</source>
        <translation>Neustart fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>Dovrik shell console</source>
        <translation>Dovrik-Shell-Konsole</translation>
    </message>
    <message>
        <source>E-mail hand-off</source>
        <translation>E-Mail-Übernahme</translation>
    </message>
    <message>
        <source>Take over the e-mail entry points</source>
        <translation>E-Mail-Einstiegspunkte übernehmen</translation>
    </message>
    <message>
        <source>This shell holds %1.</source>
        <translation>Diese Shell hat %1 belegt.</translation>
    </message>
    <message>
        <source>This shell does not hold %1.</source>
        <translation>Diese Shell hat %1 nicht belegt.</translation>
    </message>
    <message>
        <source>Diagnostics</source>
        <translation>Diagnose</translation>
    </message>
    <message>
        <source>Debug logging</source>
        <translation>Debug-Protokoll</translation>
    </message>
    <message>
        <source>Sync issues: %1</source>
        <translation>Synchronisierungsprobleme: %1</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Leeren</translation>
    </message>
    <message>
        <source>Mail service</source>
        <translation>Mail-Dienst</translation>
    </message>
    <message>
        <source>Restart mail service</source>
        <translation>Mail-Dienst neu starten</translation>
    </message>
    <message>
        <source>Requests received: %1</source>
        <translation>Empfangene Anfragen: %1</translation>
    </message>
    <message>
        <source>Nothing yet. Requests from other applications show up here, newest first.</source>
        <translation>Noch nichts. Anfragen anderer Anwendungen erscheinen hier, die neueste zuerst.</translation>
    </message>
</context>
</TS>
