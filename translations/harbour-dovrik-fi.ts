<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fi_FI">
<context>
    <name>MailService</name>
    <message>
        <source>no connection to the session bus</source>
        <translation>ei yhteyttä istuntoväylään</translation>
    </message>
    <message>
        <source>refused, without a reason given</source>
        <translation>hylätty ilman syytä</translation>
    </message>
</context>
<context>
    <name>harbour-dovrik</name>
    <message>
        <source>Subject</source>
        <translation>Aihe</translation>
    </message>
    <message>
        <source>Body</source>
        <translation>Viesti</translation>
    </message>
    <message>
        <source>File %1</source>
        <translation>Tiedosto %1</translation>
    </message>
    <message>
        <source>Path</source>
        <translation>Polku</translation>
    </message>
    <message>
        <source>MIME type</source>
        <translation>MIME-tyyppi</translation>
    </message>
    <message>
        <source>Asking the service manager…</source>
        <translation>Kysytään palvelunhallinnalta…</translation>
    </message>
    <message>
        <source>Open message</source>
        <translation>Avaa viesti</translation>
    </message>
    <message>
        <source>Message id</source>
        <translation>Viestin tunniste</translation>
    </message>
    <message>
        <source>Open inbox</source>
        <translation>Avaa saapuneet</translation>
    </message>
    <message>
        <source>Account id</source>
        <translation>Tilin tunniste</translation>
    </message>
    <message>
        <source>Open combined inbox</source>
        <translation>Avaa yhdistetyt saapuneet</translation>
    </message>
    <message>
        <source>Compose</source>
        <translation>Kirjoita</translation>
    </message>
    <message>
        <source>To</source>
        <translation>Vastaanottaja</translation>
    </message>
    <message>
        <source>Cc</source>
        <translation>Kopio</translation>
    </message>
    <message>
        <source>Bcc</source>
        <translation>Piilokopio</translation>
    </message>
    <message>
        <source>Share</source>
        <translation>Jaa</translation>
    </message>
    <message>
        <source>The service manager accepted the restart.</source>
        <translation>Palvelunhallinta hyväksyi uudelleenkäynnistyksen.</translation>
    </message>
    <message>
        <source>Restart failed: %1</source>
        <translation>Uudelleenkäynnistys epäonnistui: %1</translation>
    </message>
    <message>
        <source>Dovrik shell console</source>
        <translation>Dovrik-kuoren konsoli</translation>
    </message>
    <message>
        <source>E-mail hand-off</source>
        <translation>Sähköpostipyynnöt</translation>
    </message>
    <message>
        <source>Take over the e-mail entry points</source>
        <translation>Ota sähköpostin sisääntulokohdat haltuun</translation>
    </message>
    <message>
        <source>This shell holds %1.</source>
        <translation>Tämä kuori omistaa nimen %1.</translation>
    </message>
    <message>
        <source>This shell does not hold %1.</source>
        <translation>Tämä kuori ei omista nimeä %1.</translation>
    </message>
    <message>
        <source>Diagnostics</source>
        <translation>Vianmääritys</translation>
    </message>
    <message>
        <source>Debug logging</source>
        <translation>Vianjäljitysloki</translation>
    </message>
    <message>
        <source>Sync issues: %1</source>
        <translation>Synkronointiongelmat: %1</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Päivitä</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Tyhjennä</translation>
    </message>
    <message>
        <source>Mail service</source>
        <translation>Sähköpostipalvelu</translation>
    </message>
    <message>
        <source>Restart mail service</source>
        <translation>Käynnistä sähköpostipalvelu uudelleen</translation>
    </message>
    <message>
        <source>Requests received: %1</source>
        <translation>Vastaanotetut pyynnöt: %1</translation>
    </message>
    <message>
        <source>Nothing yet. Requests from other applications show up here, newest first.</source>
        <translation>Ei vielä mitään. Muiden sovellusten pyynnöt näkyvät tässä, uusin ensin.</translation>
    </message>
</context>
</TS>
